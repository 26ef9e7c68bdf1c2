#include "console_daemon.h"

#include <iostream>
#include <memory>
#include <optional>
#include <system_error>

#include "common/event.h"
#include "common/line_printer.h"
#include "common/trace.h"
#include "listener/console/daemon_status.h"
#include "listener/console/facility_check.h"
#include "listener/console/interrupt_watcher.h"
#include "listener/link/serial_ports.h"
#include "listener/link/supervisor.h"
#include "listener/link/supervisor_watch.h"
#include "listener/parts/session_parts.h"

namespace pelorin {
namespace {

std::optional<std::string> choose_port(const DaemonOptions& options) {
  try {
    auto enumerator = platform::make_port_enumerator();
    // The prompt writes to std::cout itself, after the lines printed before it.
    flush_printed_lines();
    return resolve_port(*enumerator, options.port, std::cin, std::cout);
  } catch (const NoPortsError& error) {
    print_line(error.what());
  } catch (const PortPromptClosed& error) {
    print_line(error.what());
  } catch (const platform::SerialError& error) {
    print_line(std::string("Cannot list the serial ports: ") + error.what());
  }
  return std::nullopt;
}

// "Stopping." is the daemon's last line: the weather lookups still running are silenced first,
// so none of their outcomes is printed after it.
class StoppingStatusLines final : public DaemonStatusLines {
 public:
  explicit StoppingStatusLines(std::shared_ptr<WeatherSampler> weather)
      : _weather(std::move(weather)) {}

  void on_stopping() override {
    if (_weather) {
      _weather->stop();
    }
    DaemonStatusLines::on_stopping();
  }

 private:
  std::shared_ptr<WeatherSampler> _weather;
};

}  // namespace

int run_console_daemon(const DaemonOptions& options) {
  VERBOSE.store(options.verbose);
  try {
    ensure_packages(platform_facilities());
  } catch (const MissingFacility& error) {
    print_line(error.what());
    return MISSING_FACILITY_EXIT_STATUS;
  }
  // A named port is used as given, so nothing is listed for it.
  if (resolve_port_lists_ports(options.port)) {
    print_line(std::string(PORT_LISTING_TEXT));
    print_line("");
  }
  const auto port_name = choose_port(options);
  if (!port_name) {
    return 1;
  }
  print_line("Using " + *port_name);
  print_line("");

  // From here on Ctrl-C stops the daemon in order, wherever it is.
  Event stop;
  std::optional<InterruptWatcher> watcher;
  try {
    watcher.emplace([&stop] { stop.set(); });
  } catch (const std::system_error& error) {
    print_line(std::string("Cannot start: ") + error.what());
    return 1;
  }
  try {
    SessionPartsOptions parts_options;
    parts_options.estimate_temps = options.estimate_temps;
    parts_options.warn_about_sensors = true;
    const SessionParts parts = start_session_parts(parts_options);
    StoppingStatusLines status(parts.weather);
    // The port is chosen once at start; every attempt opens that one.
    Supervisor supervisor(BackoffPolicy::daemon(),
                          real_supervisor_services([name = *port_name] { return name; }), status,
                          stop);
    const SupervisorWatch watch(supervisor, *port_name);
    supervisor.run(parts.deps);
    parts.stop();
  } catch (const std::exception& error) {
    print_line(std::string("Cannot start the samplers: ") + error.what());
    return 1;
  }
  return 0;
}

}  // namespace pelorin
