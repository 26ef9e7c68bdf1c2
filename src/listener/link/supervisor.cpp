/*
 * Keeps a serial link going in rounds: pick a port, open it, let it settle, drive a session, clean
 * up, then wait before the next try. run() does all of this on its own thread, while wake(),
 * suspend() and resume() may come from others and reach it through flags under _mutex and two
 * events. _interrupt ends the waits between attempts, _session_end the settle and the session. The
 * flags are set before the event, and a waiter clears the event before it reads the flags, so a
 * notice that falls in between is not lost.
 */
#include "listener/link/supervisor.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "common/trace.h"
#include "listener/link/serial_ports.h"
#include "listener/link/session_loop.h"
#include "listener/link/streams.h"

namespace pelorin {

BackoffPolicy::BackoffPolicy(Steps steps) : _steps(steps), _next(steps.first_seconds) {}

BackoffPolicy BackoffPolicy::daemon() {
  return BackoffPolicy({RECONNECT_MIN_BACKOFF_SECONDS, 2.0, RECONNECT_MAX_BACKOFF_SECONDS,
                        RECONNECT_MIN_BACKOFF_SECONDS, NO_PORT_WAIT_SECONDS});
}

BackoffPolicy BackoffPolicy::tray() {
  // The tray grows its back-off before it waits, so even the first wait is a step up.
  return BackoffPolicy({BACKOFF_START_SECONDS * BACKOFF_FACTOR, BACKOFF_FACTOR, BACKOFF_MAX_SECONDS,
                        BACKOFF_AFTER_RECONNECT_SECONDS, NO_PORT_WAIT_SECONDS});
}

void BackoffPolicy::reset() {
  _next = _steps.first_seconds;
}

// The cap applies after the multiplication: from 8 s with factor 2 and a cap of 15 s, min(16, 15)
// gives 15.
double BackoffPolicy::_grown(double seconds) const {
  return std::min(seconds * _steps.factor, _steps.max_seconds);
}

double BackoffPolicy::after_attempt() {
  const double wait = _next;
  _next = _grown(wait);
  return wait;
}

// Growth restarts from the short wait, wherever it stood before: with the tray's steps this gives
// 0.5 s, and the next attempt waits 0.5 * 1.5 = 0.75 s.
double BackoffPolicy::after_reconnect_request() {
  const double wait = _steps.after_reconnect_seconds;
  _next = _grown(wait);
  return wait;
}

SupervisorServices real_supervisor_services(std::function<std::optional<std::string>()> choose_port,
                                            std::optional<double> read_timeout_seconds) {
  SupervisorServices services;
  services.choose_port = std::move(choose_port);
  services.open_port = [read_timeout_seconds](const std::string& name) {
    return open_serial(name, BAUD_RATE, read_timeout_seconds);
  };
  services.run_session = [](platform::SerialPort& port, const SessionDeps& deps, const Event& stop,
                            const Event& end) { run_session(port, deps, &stop, &end); };
  return services;
}

Supervisor::Supervisor(BackoffPolicy policy, SupervisorServices services, SupervisorHooks& hooks,
                       const Event& stop, Event* reconnect, std::shared_ptr<Clock> clock)
    : _policy(policy),
      _services(std::move(services)),
      _hooks(hooks),
      _stop(stop),
      _reconnect(reconnect),
      _clock(clock ? std::move(clock) : steady_clock()) {
  // Each wait watches a single event, so stop is passed on to both of the events that the loop
  // waits on.
  _stop_ends_waits = _stop.on_set([this] { _interrupt.set(); });
  _stop_ends_session = _stop.on_set([this] { _session_end.set(); });
  if (_reconnect != nullptr) {
    _reconnect_ends_session = _reconnect->on_set([this] { _session_end.set(); });
  }
}

Supervisor::~Supervisor() = default;

void Supervisor::run(const SessionDeps& deps) {
  while (!_stop.is_set()) {
    if (_suspended()) {
      _sit_out_suspension();
      continue;
    }
    // The policy belongs to this thread, so resume() only leaves a flag and the reset happens
    // here.
    if (_take_resume()) {
      _policy.reset();
    }
    {
      std::lock_guard lock(_mutex);
      _wake_pending = false;  // this round's port choice sees what has appeared
    }
    if (_reconnect != nullptr) {
      _reconnect->clear();
    }
    // This can also wipe the mark of a stop or suspend that came since the round began, which is
    // why both are looked at again before the port is opened.
    _session_end.clear();
    // A request that came between the two clears still ends this attempt's session.
    if (_reconnect != nullptr && _reconnect->is_set()) {
      _session_end.set();
    }
    if (_stop.is_set()) {
      break;
    }
    const std::optional<std::string> port = _choose_port();
    if (!port || port->empty()) {
      _failed_open.end();
      _hooks.on_no_port(_no_port.should_report("no port", _clock->now()));
      _pause(_policy.no_port_wait());
      continue;
    }
    if (port != _last_port) {
      _failed_open.end();  // another port: its failures are news
      _last_port = port;
    }
    if (_no_port.lasting()) {
      _no_port.end();
      _hooks.on_port_found(*port);
    }
    {
      // A suspend that came since the round began holds off the opening.
      std::lock_guard lock(_mutex);
      if (_is_suspended) {
        continue;
      }
      // Set under the same lock as the check above, so suspend() either holds off this attempt or
      // finds the port busy and waits for its close.
      _port_busy = true;
    }
    std::optional<LostAttempt> lost;
    _attempt(*port, deps, lost);
    if (_stop.is_set()) {
      break;
    }
    if (_suspended()) {
      continue;  // no back-off: the next attempt waits for resume()
    }
    const bool requested = _reconnect != nullptr && _reconnect->is_set();
    // A settled opening has reset the policy, so a tray session that drops waits 1.5 s however
    // long the earlier waits were; a failed open takes the next step up.
    const double wait = requested ? _policy.after_reconnect_request() : _policy.after_attempt();
    if (lost) {
      lost->wait_seconds = wait;
      _report(*lost);
    }
    if (requested) {
      _hooks.on_reconnect_requested(wait);
    }
    _pause(wait);
  }
  _hooks.on_stopping();
}

std::optional<std::string> Supervisor::_choose_port() {
  try {
    std::optional<std::string> port = _services.choose_port();
    // Reads and clears the mark in one go, so only the first success after a failure tells of the
    // recovery.
    if (std::exchange(_listing_failed, false)) {
      _hooks.on_listing_restored();
      if (!port || port->empty()) {
        _no_port.end();  // no port after all: that is news now
      }
    }
    return port;
  } catch (const std::exception& error) {
    if (std::exchange(_listing_failed, true)) {
      trace(std::string("Port listing still fails: ") + error.what());
    } else {
      _hooks.on_listing_failed(error.what());
    }
    // The failure was told: the no-port line would only repeat it.
    _no_port.should_report("no port", _clock->now());
    return std::nullopt;
  }
}

void Supervisor::_attempt(const std::string& name, const SessionDeps& deps,
                          std::optional<LostAttempt>& lost) {
  // Declared outside the try block, so that the clean-up can still close the port after a failure.
  std::unique_ptr<platform::SerialPort> port;
  const auto failed = [&](const std::exception& error, AttemptFailure kind) {
    lost = LostAttempt{name, error.what(), kind, true, 0.0};
  };
  try {
    // While a port keeps failing to open, the attempts are told of with their failure only.
    _hooks.on_attempt(name, _failed_open.due(_clock->now()));
    port = _services.open_port(name);
    _failed_open.end();
    _run_connected(*port, name, deps);
  } catch (const platform::SerialOpenError& error) {
    failed(error, AttemptFailure::open_failed);
  } catch (const platform::SerialError& error) {
    failed(error, AttemptFailure::link_lost);
  } catch (const std::system_error& error) {
    failed(error, AttemptFailure::link_lost);
  } catch (const std::exception& error) {
    // Must stay the last handler, because std::system_error is a std::exception too and would be
    // reported as another kind.
    failed(error, AttemptFailure::other);
  }
  // Nothing samples for a board that is not there, and the port is free during the wait.
  _clean_up(port, deps);
}

void Supervisor::_run_connected(platform::SerialPort& port, const std::string& name,
                                const SessionDeps& deps) {
  _clock->wait(_session_end, OPEN_SETTLE_SECONDS);
  // These two leave before the reset, so an opening cut short by them keeps the back-off step.
  if (_stop.is_set() || _suspended()) {
    return;
  }
  _policy.reset();
  // A reconnect request during the settle: this opening never gets a session, so it is neither
  // told as connected nor given the settings.
  if (_session_end.is_set()) {
    // Also reached when suspend() and resume() both came during the settle: the suspension is
    // over, but _session_end is still set.
    return;
  }
  // Tells wake() that a session is on; the destructor takes the mark back even when run_session()
  // throws.
  struct InSession {
    Supervisor& supervisor;
    explicit InSession(Supervisor& s) : supervisor(s) {
      std::lock_guard lock(supervisor._mutex);
      supervisor._in_session = true;
      // A wake that came during the opening has been served by this port; left set, it would skip
      // the pause after the session.
      supervisor._wake_pending = false;
    }
    ~InSession() {
      std::lock_guard lock(supervisor._mutex);
      supervisor._in_session = false;
    }
    InSession(const InSession&) = delete;
    InSession& operator=(const InSession&) = delete;
  } in_session(*this);
  _hooks.on_connected(name);
  _services.run_session(port, deps, _stop, _session_end);
}

void Supervisor::_clean_up(std::unique_ptr<platform::SerialPort>& port, const SessionDeps& deps) {
  if (deps.sampler) {
    switch_off_sampler_feeds(*deps.sampler);
  }
  if (port && port->is_open()) {
    // A failing close must not leave this method, or _port_busy would stay set and suspend() would
    // wait out its whole limit.
    try {
      port->close();
    } catch (const std::exception& error) {
      trace(std::string("Closing the port failed: ") + error.what());
    }
  }
  port.reset();
  // Comes after the port object is gone, because suspend() returns on this signal.
  _set_port_busy(false);
}

void Supervisor::_report(LostAttempt lost) {
  if (lost.kind == AttemptFailure::open_failed) {
    lost.tell = _failed_open.should_report(lost.port + "\n" + lost.failure, _clock->now());
  } else {
    _failed_open.end();  // opened, or failed some other way: a new condition
  }
  _hooks.on_lost(lost);
}

void Supervisor::_pause(double seconds) {
  {
    std::lock_guard lock(_mutex);
    _interrupt.clear();
    // A notice given before the clear has left its flag and skips the wait; a later one sets
    // _interrupt again and ends it.
    if (_is_suspended || _resume_pending || _wake_pending) {
      return;
    }
  }
  // Stop has no flag under the mutex and the clear may have erased its signal, so the event itself
  // is read.
  if (_stop.is_set()) {
    return;
  }
  _clock->wait(_interrupt, seconds);
}

void Supervisor::_sit_out_suspension() {
  _hooks.on_suspended();
  const double give_up_at = _clock->now() + SUSPEND_LIMIT_SECONDS;
  for (;;) {
    {
      std::lock_guard lock(_mutex);
      _interrupt.clear();
      if (!_is_suspended) {
        break;
      }
    }
    if (_stop.is_set()) {
      // Leaves without on_resumed(); run() then sees the same stop and ends its loop.
      return;
    }
    // Worked out anew each time round, so a wake() during the suspension does not extend the
    // limit: 12 s into the 30, the next wait is 18 s.
    const double left = give_up_at - _clock->now();
    if (left <= 0.0) {
      trace("No resume notice came after the sleep: reconnecting anyway.");
      std::lock_guard lock(_mutex);
      _is_suspended = false;
      // Has the same effect as resume(), so the next round starts with the back-off reset.
      _resume_pending = true;
      break;
    }
    _clock->wait(_interrupt, left);
  }
  _hooks.on_resumed();
}

bool Supervisor::_take_resume() {
  std::lock_guard lock(_mutex);
  return std::exchange(_resume_pending, false);
}

bool Supervisor::_suspended() const {
  std::lock_guard lock(_mutex);
  return _is_suspended;
}

void Supervisor::_set_port_busy(bool busy) {
  {
    std::lock_guard lock(_mutex);
    _port_busy = busy;
  }
  _port_idle.notify_all();
}

void Supervisor::wake() {
  {
    std::lock_guard lock(_mutex);
    if (_in_session) {
      return;  // a board is connected: nothing to look for
    }
    _wake_pending = true;
  }
  _interrupt.set();
}

void Supervisor::suspend() {
  std::unique_lock lock(_mutex);
  _is_suspended = true;
  // The latest notice wins: an earlier resume that was not taken yet must not outlive this
  // suspend.
  _resume_pending = false;
  // Released while the events are set, since the thread they wake needs _mutex to go on.
  lock.unlock();
  _session_end.set();
  _interrupt.set();
  lock.lock();
  _port_idle.wait_for(lock, std::chrono::duration<double>(SUSPEND_CLOSE_LIMIT_SECONDS),
                      [this] { return !_port_busy; });
}

// During a session this ends nothing; the flag stays, skips the pause after the session and resets
// the back-off.
void Supervisor::resume() {
  {
    std::lock_guard lock(_mutex);
    _is_suspended = false;
    _resume_pending = true;
  }
  _interrupt.set();
}

}  // namespace pelorin
