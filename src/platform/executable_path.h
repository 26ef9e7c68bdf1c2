#pragma once

#include <filesystem>

namespace pelorin::platform {

// Full path of the running executable. Throws std::runtime_error when the system cannot tell.
std::filesystem::path current_executable_path();

}  // namespace pelorin::platform
