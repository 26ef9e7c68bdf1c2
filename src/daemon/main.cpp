// pelorin-daemon: the device link and the samplers without the tray.
#include <CLI/CLI.hpp>

#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>

#include "common/line_printer.h"
#include "daemon/console_daemon.h"
#include "daemon/diagnosis.h"
#include "platform/interrupt_watcher.h"
#include "platform/standard_streams.h"
#include "version.h"

namespace {

// Usage errors end with status 2, as command-line programs do; CLI11's own codes are not that.
constexpr int USAGE_ERROR_STATUS = 2;

// The printed lines are written out before the process ends. A console that takes none for a
// while is given up on: the process ends without waiting for it (exit would wait on it too).
int end_with(int status) {
  if (!pelorin::flush_printed_lines()) {
    std::_Exit(status);
  }
  return status;
}

}  // namespace

// CLI11's setup throws only on a fault in this code (a name given twice), which terminate names.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  pelorin::platform::prepare_standard_streams();
  // Before any thread starts: every thread inherits the watcher's hold on the stop signals.
  std::unique_ptr<pelorin::platform::InterruptWatcher> interrupts;
  try {
    interrupts = pelorin::platform::make_interrupt_watcher();
  } catch (const std::system_error& error) {
    pelorin::print_line(std::string("Cannot start: ") + error.what());
    return end_with(1);
  }
  CLI::App app{"Q9 Pelorin host daemon"};
  app.set_version_flag("--version", std::string("pelorin-daemon ") + pelorin::HOST_VERSION,
                       "Print the version and exit");
  pelorin::DaemonOptions options;
  std::string port;
  auto* port_option = app.add_option("--port", port, std::string(pelorin::PORT_OPTION_HELP));
  app.add_flag("--verbose", options.verbose, "Log every serial line");
  app.add_flag("--estimate-temps", options.estimate_temps,
               "Synthesise CPU/mobo/disk temps when no sensor is readable. Values will look "
               "plausible but are NOT measurements.");
  bool diagnose = false;
  app.add_flag("--diagnose", diagnose, "Print a report for a bug report and exit");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    const int status = app.exit(error);
    return status == 0 ? 0 : USAGE_ERROR_STATUS;
  }
  if (port_option->count() > 0) {
    options.port = port;
  }
  if (diagnose) {
    // Never opens the board's port: the report is for when the link does not work.
    return end_with(pelorin::run_diagnosis(options.port));
  }
  return end_with(pelorin::run_console_daemon(options, *interrupts));
}
