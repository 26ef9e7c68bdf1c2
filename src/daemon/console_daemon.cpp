#include "console_daemon.h"

#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <system_error>

#include "common/event.h"
#include "common/line_printer.h"
#include "common/text.h"
#include "common/trace.h"
#include "daemon/auto_port_wait.h"
#include "daemon/daemon_status.h"
#include "daemon/facility_check.h"
#include "listener/console/interrupt_watcher.h"
#include "listener/link/serial_ports.h"
#include "listener/link/supervisor.h"
#include "listener/link/supervisor_watch.h"
#include "listener/parts/session_parts.h"

namespace pelorin {
namespace {

struct PortChoice {
  std::optional<std::string> port;
  // AUTO found no port: the daemon waits for the board instead of ending.
  bool wait_for_board = false;
};

bool detects_automatically(const DaemonOptions& options) {
  return options.port && equals_ci(*options.port, "AUTO");
}

PortChoice choose_port(const DaemonOptions& options) {
  try {
    auto enumerator = platform::make_port_enumerator();
    // The prompt writes to std::cout itself, after the lines printed before it.
    flush_printed_lines();
    return {resolve_port(*enumerator, options.port, std::cin, std::cout)};
  } catch (const NoPortsError& error) {
    print_line(error.what());
    if (detects_automatically(options)) {
      print_line(std::string(WAITING_FOR_BOARD_TEXT));
      print_line("");
      return {std::nullopt, true};
    }
  } catch (const PortPromptClosed& error) {
    print_line(error.what());
  } catch (const platform::SerialError& error) {
    print_line(std::string("Cannot list the serial ports: ") + error.what());
    // Automatic detection looks again each round, as for a machine without a port yet.
    if (detects_automatically(options)) {
      print_line(std::string(WAITING_FOR_BOARD_TEXT));
      print_line("");
      return {std::nullopt, true};
    }
  }
  return {};
}

// The port of each supervisor round: the one chosen at start, or while waiting for the board
// the first that automatic detection finds.
std::function<std::optional<std::string>()> port_of_each_round(const PortChoice& choice) {
  if (!choice.wait_for_board) {
    return [name = *choice.port] { return name; };
  }
  auto wait = std::make_shared<AutoPortWait>([] { return list_com_ports(); },
                                             [](const std::string& line) { print_line(line); });
  return [wait] { return (*wait)(); };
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
  // A named port is used as given, so nothing is listed for it; the Windows program announces
  // the listing all the same, as its users know it to.
  if (PORTS_ARE_COM || resolve_port_lists_ports(options.port)) {
    print_line(std::string(PORT_LISTING_TEXT));
    print_line("");
  }
  const PortChoice choice = choose_port(options);
  if (!choice.port && !choice.wait_for_board) {
    return 1;
  }
  if (choice.port) {
    print_line("Using " + *choice.port);
    print_line("");
  }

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
    // The port is chosen once, at start or when the awaited board appears; every attempt opens
    // that one. While waiting, any tty that appears ends the no-port wait.
    Supervisor supervisor(BackoffPolicy::daemon(),
                          real_supervisor_services(port_of_each_round(choice)), status, stop);
    const SupervisorWatch watch(supervisor, choice.port.value_or(""));
    supervisor.run(parts.deps);
    parts.stop();
  } catch (const std::exception& error) {
    print_line(std::string("Cannot start the samplers: ") + error.what());
    return 1;
  }
  return 0;
}

}  // namespace pelorin
