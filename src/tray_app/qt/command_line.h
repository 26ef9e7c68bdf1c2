#pragma once

#include <iosfwd>
#include <optional>
#include <vector>

namespace pelorin {

// What the command line asks for before Qt starts, so that --help and --version answer
// without a display.
struct TrayCommandLine {
  // Set when the program ends at once with this status: help, version, or a usage error.
  std::optional<int> exit_status;
  // The program name and Qt's own options (-platform NAME, -display DISPLAY, ...), for
  // QApplication; pointers into the caller's argv.
  std::vector<char*> qt_arguments;
};

// Usage errors end the program with this status, as command-line tools do.
inline constexpr int USAGE_ERROR_STATUS = 2;

// Pelorin's own options are --help and --version; Qt's options, with one dash or two, go to
// Qt; anything else is a usage error, reported on `err`.
TrayCommandLine parse_tray_command_line(int argc, char** argv, std::ostream& out,
                                        std::ostream& err);

}  // namespace pelorin
