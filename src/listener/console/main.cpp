// pelorin-daemon: the device link and the samplers without the tray.
#include <CLI/CLI.hpp>

#include "listener/console/console_daemon.h"

int main(int argc, char** argv) {
  CLI::App app{"Q9 Pelorin host daemon"};
  pelorin::DaemonOptions options;
  std::string port;
  auto* port_option = app.add_option("--port", port, std::string(pelorin::PORT_OPTION_HELP));
  app.add_flag("--verbose", options.verbose, "Log every serial line");
  app.add_flag("--estimate-temps", options.estimate_temps,
               "Synthesise CPU/mobo/disk temps when no sensor is readable. Values will look "
               "plausible but are NOT measurements.");
  CLI11_PARSE(app, argc, argv);
  if (port_option->count() > 0) {
    options.port = port;
  }
  return pelorin::run_console_daemon(options);
}
