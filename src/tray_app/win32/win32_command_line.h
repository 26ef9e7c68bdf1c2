#pragma once

#include <iosfwd>
#include <optional>

namespace pelorin {

// Usage errors end the program with this status, as command-line tools do.
inline constexpr int WIN32_USAGE_ERROR_STATUS = 2;

// The tray's own options, --help and --version. Returns the status to end with at once (help,
// version, or a usage error reported on `err`), or nothing when the tray should start.
std::optional<int> parse_win32_tray_command_line(int argc, char** argv, std::ostream& out,
                                                 std::ostream& err);

// A GUI program has no console of its own: when its standard output and error lead nowhere,
// they are joined to the console of the program that started it (a command prompt), so that
// --help and --version are seen there. Does nothing when they already lead somewhere.
void attach_parent_console_for_output();

}  // namespace pelorin
