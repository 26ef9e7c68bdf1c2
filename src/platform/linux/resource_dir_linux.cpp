/*
 * Locates the folder of the running executable through the /proc/self/exe link; failure gives an
 * empty path.
 */
#include <system_error>

#include "platform/resource_dir.h"

namespace pelorin::platform {

std::filesystem::path resource_dir() {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return {};
  }
  return exe.parent_path();
}

}  // namespace pelorin::platform
