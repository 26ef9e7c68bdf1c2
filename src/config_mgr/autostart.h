#pragma once

#include <functional>
#include <string>

#include "platform/autostart.h"
#include "platform/shell.h"

namespace pelorin {

// The running executable's full path in double quotes, so a path with blanks stays one command.
std::string get_executable_target();

// Asks the system afresh; any failure counts as not configured.
bool is_autostart_configured(platform::AutostartRegistry& registry);
bool is_autostart_configured();

// Registers or removes autostart. Enabling returns false (after printing the failure) when the
// registration cannot be written; removal always returns true.
bool set_autostart(platform::AutostartRegistry& registry, bool enable);
bool set_autostart(bool enable);

// Opens the user data directory (created when missing) with the desktop's handler; a failure to
// open it is printed. A failure to find or create the directory passes to the caller.
void open_data_folder(platform::Shell& shell, const std::function<std::string()>& data_dir);

}  // namespace pelorin
