/*
 * Picks the resource directory by trying candidates in a fixed order, with the environment lookup
 * kept apart from the choice so that the choice depends only on its arguments and the disk.
 */
#include "tray_app/base_dir.h"

#include <cstdlib>
#include <system_error>

#include "platform/executable_path.h"
#include "tray_app/status_icon.h"

namespace pelorin {

bool holds_resources(const std::filesystem::path& dir) {
  std::error_code ec;
  for (std::string_view name : LOGO_FILES) {
    // With an error_code, a path that cannot be examined counts as absent instead of throwing.
    if (std::filesystem::is_regular_file(dir / std::filesystem::path(name), ec)) {
      return true;
    }
  }
  return false;
}

std::filesystem::path choose_base_dir(const std::filesystem::path& executable_dir,
                                      const std::optional<std::string>& unpack_dir) {
  std::error_code ec;
  // Only has to exist; it is not searched for logo files.
  if (unpack_dir && !unpack_dir->empty() && std::filesystem::is_directory(*unpack_dir, ec)) {
    return *unpack_dir;
  }
  if (holds_resources(executable_dir)) {
    return executable_dir;
  }
  // From /opt/p/bin this gives /opt/p/share/pelorin.
  std::filesystem::path installed = executable_dir.parent_path() / "share" / "pelorin";
  if (holds_resources(installed)) {
    return installed;
  }
  return executable_dir;
}

std::filesystem::path get_base_dir() {
  const char* unpack = std::getenv("PELORIN_RESOURCE_DIR");
  std::optional<std::string> unpack_dir;
  if (unpack != nullptr) {
    unpack_dir = unpack;
  }
  return choose_base_dir(platform::current_executable_path().parent_path(), unpack_dir);
}

}  // namespace pelorin
