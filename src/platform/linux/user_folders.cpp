#include "platform/user_folders.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace pelorin::platform {
namespace {

namespace fs = std::filesystem;

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

fs::path home_directory() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    std::string value = environment(name);
    if (!value.empty()) {
      return fs::path(value);
    }
  }
  throw std::runtime_error("Cannot find the home directory: HOME is not set");
}

// An XDG base folder: the variable when it holds an absolute path, else the default under the
// home folder (relative values are to be ignored).
fs::path xdg_base(const char* variable, const fs::path& default_below_home) {
  const fs::path value(environment(variable));
  return value.is_absolute() ? value : home_directory() / default_below_home;
}

}  // namespace

fs::path settings_folder(const AppFolderNames& names) {
  const std::string appdata = environment("APPDATA");
  if (!appdata.empty()) {
    return fs::path(appdata) / names.name;
  }
  // Settings of earlier versions stay where they are, so nobody loses them.
  fs::path legacy = home_directory() / names.name;
  std::error_code ec;
  if (fs::is_regular_file(legacy / names.settings_file, ec)) {
    return legacy;
  }
  return xdg_base("XDG_CONFIG_HOME", ".config") / names.xdg_name;
}

fs::path log_folder(const AppFolderNames& names) {
  fs::path settings = settings_folder(names);
  if (settings == xdg_base("XDG_CONFIG_HOME", ".config") / names.xdg_name) {
    return xdg_base("XDG_STATE_HOME", ".local/state") / names.xdg_name;
  }
  return settings;
}

}  // namespace pelorin::platform
