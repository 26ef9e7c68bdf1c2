/*
 * Keeps a serial session going until stop is set. Each pass of run() opens the port, lets it
 * settle and runs a session; failures arrive as exceptions, which decide what is reported before
 * clean-up and the back-off wait. _backoff and _failed_open carry over between passes: one sets
 * the next delay, the other holds back repeated reports of the same opening failure.
 */
#include "listener/console/reconnect_loop.h"

#include <algorithm>
#include <system_error>

#include "common/line_printer.h"
#include "common/number_text.h"
#include "common/trace.h"
#include "listener/link/serial_ports.h"
#include "listener/link/session_loop.h"

namespace pelorin {

// The wait function keeps a reference to stop, so the event must outlive the returned services.
ReconnectServices real_reconnect_services(const Event& stop) {
  ReconnectServices services;
  services.open_port = [](const std::string& name) { return open_serial(name); };
  services.run_session = [](platform::SerialPort& port, const SessionDeps& deps,
                            const Event& stop_event) { run_session(port, deps, &stop_event); };
  services.list_ports = [] { return list_com_ports(); };
  services.wait = [&stop](double seconds) { return stop.wait(seconds); };
  return services;
}

// The clock is read from _deps, since the deps parameter has been moved from by then; this relies
// on _deps being declared before _clock.
ReconnectLoop::ReconnectLoop(std::string port_name, SessionDeps deps, const Event& stop,
                             ReconnectServices services)
    : _port_name(std::move(port_name)),
      _deps(std::move(deps)),
      _stop(stop),
      _services(std::move(services)),
      _clock(_deps.clock ? _deps.clock : steady_clock()) {}

void ReconnectLoop::run() {
  for (;;) {
    // Declared outside the try block so that clean-up can still close the port after an exception.
    std::unique_ptr<platform::SerialPort> port;
    bool stopping = _stop.is_set();
    std::optional<std::string> lost;
    bool open_failed = false;
    if (!stopping) {
      try {
        stopping = _attempt(port);
      } catch (const platform::SerialOpenError& error) {
        lost = error.what();
        open_failed = true;
      } catch (const platform::SerialError& error) {
        lost = error.what();
      } catch (const std::system_error& error) {
        lost = error.what();
      } catch (const std::exception& error) {
        // Leaves lost empty: the error is printed without a lost-link report, yet clean-up and
        // back-off still follow.
        print_line(std::string("Listener error: ") + error.what());
      }
    }
    if (stopping) {
      print_line("");
      print_line("Stopping.");
      _clean_up_attempt(port);
      return;
    }
    if (!open_failed) {
      _failed_open.end();  // opened, or failed some other way: a new condition
    }
    if (lost) {
      // A link lost after opening is reported every time; only opening failures go through the
      // repeat filter.
      if (!open_failed || _failed_open.should_report(*lost, _clock->now())) {
        _report_lost_link(*lost);
      } else {
        trace("Still failing: " + *lost);
      }
    }
    // Nothing samples for a board that is not there, and the port is free during the wait.
    _clean_up_attempt(port);
    if (_wait_backoff()) {
      print_line("");
      print_line("Stopping.");
      return;
    }
  }
}

bool ReconnectLoop::_attempt(std::unique_ptr<platform::SerialPort>& port) {
  port = _services.open_port(_port_name);
  if (_services.wait(OPEN_SETTLE_SECONDS)) {
    return true;
  }
  // Reset before the session because a lost link leaves by exception. After an 8 s back-off, a
  // successful opening makes the next wait 1 s.
  _backoff = RECONNECT_MIN_BACKOFF_SECONDS;
  _services.run_session(*port, _deps, _stop);
  // The session returns normally only when stop is set.
  return true;
}

void ReconnectLoop::_report_lost_link(const std::string& failure) {
  print_line("Serial link lost on " + _port_name + ": " + failure);
  try {
    const auto ports = _services.list_ports();
    if (!port_is_present(_port_name, ports)) {
      print_line(_port_name + " is not present. Available: " + format_available_ports(ports));
    }
  } catch (const std::exception& error) {
    trace(std::string("Port listing failed: ") + error.what());
  }
  // Shows the delay about to be waited, as _wait_backoff doubles it only afterwards.
  print_line("Reconnecting in " + format_fixed(_backoff, 0) + "s...");
  print_line("");
}

void ReconnectLoop::_clean_up_attempt(std::unique_ptr<platform::SerialPort>& port) {
  if (_deps.sampler) {
    _deps.sampler->set_process_enabled(false);
    _deps.sampler->set_temps_enabled(false);
    _deps.sampler->set_stats_enabled(false);
  }
  // The port is null when opening failed. A failing close is only traced, so the loop survives it
  // and the object is still released below.
  if (port && port->is_open()) {
    try {
      port->close();
    } catch (const std::exception& error) {
      trace(std::string("Closing the port failed: ") + error.what());
    }
  }
  port.reset();
}

bool ReconnectLoop::_wait_backoff() {
  const bool stopped = _services.wait(_backoff);
  // Doubling follows the wait and is capped: after 8 s, min(16, 15) gives 15, where it stays.
  _backoff = std::min(_backoff * 2, RECONNECT_MAX_BACKOFF_SECONDS);
  return stopped;
}

}  // namespace pelorin
