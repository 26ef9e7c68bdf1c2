#pragma once

#include <filesystem>

namespace pelorin::platform {

// The directory holding the program's data files: the executable's directory. Empty when it
// cannot be found.
std::filesystem::path resource_dir();

}  // namespace pelorin::platform
