#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/event.h"
#include "listener/link/repeated_failure.h"
#include "listener/link/session_deps.h"
#include "platform/serial_port.h"

namespace pelorin {

inline constexpr double RECONNECT_MIN_BACKOFF_SECONDS = 1.0;
inline constexpr double RECONNECT_MAX_BACKOFF_SECONDS = 15.0;
inline constexpr double OPEN_SETTLE_SECONDS = 0.5;

// What one connection attempt uses of the outside world; the defaults are the real ones.
struct ReconnectServices {
  std::function<std::unique_ptr<platform::SerialPort>(const std::string& port_name)> open_port;
  std::function<void(platform::SerialPort& port, const SessionDeps& deps, const Event& stop)>
      run_session;
  std::function<std::vector<platform::PortInfo>()> list_ports;
  // Waits up to the given seconds; true when stop was set meanwhile.
  std::function<bool(double seconds)> wait;
};

ReconnectServices real_reconnect_services(const Event& stop);

// Opens the chosen port, runs sessions on it, and after a lost link reports it and tries again
// with a back-off of 1, 2, 4, 8 and then 15 s (1 s again after every successful opening), until
// stop is set. Between attempts the sampler's process, temperature and load sampling go off and
// the port is closed. A port that cannot be opened the same way again and again is reported when
// that starts and then once a minute.
class ReconnectLoop {
 public:
  ReconnectLoop(std::string port_name, SessionDeps deps, const Event& stop,
                ReconnectServices services);

  // Returns once stop is set, after the "Stopping." message and the last attempt's clean-up.
  void run();

  double backoff() const { return _backoff; }

 private:
  // One attempt; true when it ended because of stop.
  bool _attempt(std::unique_ptr<platform::SerialPort>& port);
  // The lost link, the ports present when the chosen one is not, and the coming wait.
  void _report_lost_link(const std::string& failure);
  void _clean_up_attempt(std::unique_ptr<platform::SerialPort>& port);
  bool _wait_backoff();

  std::string _port_name;
  SessionDeps _deps;
  const Event& _stop;
  ReconnectServices _services;
  double _backoff = RECONNECT_MIN_BACKOFF_SECONDS;
  std::shared_ptr<Clock> _clock;
  RepeatedFailure _failed_open;
};

}  // namespace pelorin
