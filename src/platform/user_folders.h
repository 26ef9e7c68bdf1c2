#pragma once

#include <filesystem>
#include <string_view>

namespace pelorin::platform {

// The names a program's folders take: as a Windows program names its folder ("Pelorin"), as
// the XDG base folders name theirs ("pelorin"), and the settings file whose presence keeps an
// earlier version's folder in use.
struct AppFolderNames {
  std::string_view name;
  std::string_view xdg_name;
  std::string_view settings_file;
};

// Where this system keeps the program's settings, not yet created: APPDATA\<name> when APPDATA
// is set; else on Windows <home>\<name>; elsewhere <home>/<name> when it holds the settings file
// of an earlier version, else $XDG_CONFIG_HOME/<xdg_name>. Throws std::runtime_error when no
// home folder is known.
std::filesystem::path settings_folder(const AppFolderNames& names);

// Where this system keeps the program's log, not yet created: $XDG_STATE_HOME/<xdg_name> where
// the settings are in the XDG folder, else the settings folder. Throws like settings_folder.
std::filesystem::path log_folder(const AppFolderNames& names);

}  // namespace pelorin::platform
