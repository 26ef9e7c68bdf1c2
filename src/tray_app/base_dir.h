#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace pelorin {

// The resource directory: the directory named by PELORIN_RESOURCE_DIR (where a packaged
// program unpacks its data files); otherwise the executable's directory when it holds the
// resources; otherwise the share/pelorin directory of an installed layout
// (<prefix>/bin/pelorin with <prefix>/share/pelorin); otherwise the executable's directory.
std::filesystem::path get_base_dir();

// The choice itself, for a given executable directory and unpack directory.
std::filesystem::path choose_base_dir(const std::filesystem::path& executable_dir,
                                      const std::optional<std::string>& unpack_dir);

// True when the directory holds one of the logo files.
bool holds_resources(const std::filesystem::path& dir);

}  // namespace pelorin
