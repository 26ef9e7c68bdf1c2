/*
 * Gives the running executable's folder, or an empty path when finding it throws.
 */
#include <exception>

#include "platform/executable_path.h"
#include "platform/resource_dir.h"

namespace pelorin::platform {

std::filesystem::path resource_dir() {
  try {
    return current_executable_path().parent_path();
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace pelorin::platform
