/*
 * Derives one folder for both settings and logs from the environment, without creating it.
 */
#include "platform/user_folders.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace pelorin::platform {
namespace {

namespace fs = std::filesystem;

// Unset and empty variables both give an empty string, so settings_folder() passes over either and
// tries the next name.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

}  // namespace

fs::path settings_folder(const AppFolderNames& names) {
  for (const char* variable : {"APPDATA", "HOME", "USERPROFILE"}) {
    const std::string value = environment(variable);
    if (!value.empty()) {
      return fs::path(value) / names.name;
    }
  }
  throw std::runtime_error("Cannot find the home directory: HOME is not set");
}

fs::path log_folder(const AppFolderNames& names) {
  return settings_folder(names);
}

}  // namespace pelorin::platform
