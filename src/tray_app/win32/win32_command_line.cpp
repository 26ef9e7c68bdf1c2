/*
 * Decides from the command line whether the tray starts, and gives a program without a console
 * somewhere to print. The parser returns a status only when the program should end; the console
 * step must run before it, or the help text has nowhere to go.
 */
#include "tray_app/win32/win32_command_line.h"

#include <windows.h>

#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <ostream>
#include <string>

#include "version.h"

namespace pelorin {

std::optional<int> parse_win32_tray_command_line(int argc, char** argv, std::ostream& out,
                                                 std::ostream& err) {
  CLI::App cli{"Pelorin: the tray application of the desk display board.", "pelorin"};
  cli.set_version_flag("--version", std::string("pelorin ") + HOST_VERSION,
                       "Print the version and exit");
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 throws for --help and --version too; exit() prints their text and returns 0, while
    // other errors give its own nonzero codes, all turned into 2.
    const int status = cli.exit(e, out, err);
    return status == 0 ? 0 : WIN32_USAGE_ERROR_STATUS;
  }
  return std::nullopt;
}

namespace {

bool leads_somewhere(DWORD which) {
  const HANDLE handle = GetStdHandle(which);
  return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
         GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

}  // namespace

void attach_parent_console_for_output() {
  if (leads_somewhere(STD_OUTPUT_HANDLE) && leads_somewhere(STD_ERROR_HANDLE)) {
    return;  // redirected to a file or pipe, or already a console
  }
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) {
    return;  // started from Explorer: nobody reads the text
  }
  FILE* ignored = nullptr;
  // Each stream is tested by itself, so one redirected to a file keeps it.
  if (!leads_somewhere(STD_OUTPUT_HANDLE)) {
    freopen_s(&ignored, "CONOUT$", "w", stdout);
  }
  if (!leads_somewhere(STD_ERROR_HANDLE)) {
    freopen_s(&ignored, "CONOUT$", "w", stderr);
  }
  std::cout.clear();
  std::cerr.clear();
}

}  // namespace pelorin
