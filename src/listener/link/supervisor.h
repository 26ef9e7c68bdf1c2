#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/event.h"
#include "listener/link/repeated_failure.h"
#include "listener/link/session_deps.h"
#include "platform/port_words.h"
#include "platform/serial_port.h"

namespace pelorin {

// The board restarts when its port opens; it is given this long before the session talks.
inline constexpr double OPEN_SETTLE_SECONDS = 0.5;
inline constexpr double NO_PORT_WAIT_SECONDS = 2.0;
// The console daemon's back-off: 1, 2, 4, 8, then 15 s.
inline constexpr double RECONNECT_MIN_BACKOFF_SECONDS = 1.0;
inline constexpr double RECONNECT_MAX_BACKOFF_SECONDS = 15.0;
// The tray's back-off: from 1 s times 1.5 after each attempt, up to 10 s; 0.5 s after a
// reconnect request.
inline constexpr double BACKOFF_START_SECONDS = 1.0;
inline constexpr double BACKOFF_AFTER_RECONNECT_SECONDS = 0.5;
inline constexpr double BACKOFF_FACTOR = 1.5;
inline constexpr double BACKOFF_MAX_SECONDS = 10.0;
// suspend() returns after at most this long, closed port or not: the caller holds off the sleep.
inline constexpr double SUSPEND_CLOSE_LIMIT_SECONDS = 2.0;
// A suspension that no resume ends is given up after this long awake (the monotonic clock
// stands still while the machine sleeps): the sender of the notices may be gone.
inline constexpr double SUSPEND_LIMIT_SECONDS = 30.0;

inline constexpr std::string_view SUSPENDED_TEXT = port_text(
    "The PC is going to sleep: COM port closed.", "The PC is going to sleep: serial port closed.");
inline constexpr std::string_view RESUMED_TEXT = "The PC woke up: reconnecting.";
inline constexpr std::string_view LISTING_FAILED_PREFIX =
    port_text("Cannot list the COM ports: ", "Cannot list the serial ports: ");
inline constexpr std::string_view LISTING_RETRY_TEXT = "; retrying every 2s...";
inline constexpr std::string_view LISTING_RESTORED_TEXT =
    port_text("The COM ports can be listed again.", "The serial ports can be listed again.");

// How long the supervisor waits between attempts. Used on the supervisor's thread only.
class BackoffPolicy {
 public:
  struct Steps {
    double first_seconds;            // the wait after the first failed attempt
    double factor;                   // every further attempt multiplies the wait
    double max_seconds;              // and caps it here
    double after_reconnect_seconds;  // the wait after a reconnect request; growth goes on from it
    double no_port_seconds;          // the wait while there is no port; no growth
  };

  explicit BackoffPolicy(Steps steps);
  // 1, 2, 4, 8, then 15 s.
  static BackoffPolicy daemon();
  // 1.5, 2.25, 3.375, 5.0625, 7.59375, then 10 s; 0.5 s after a reconnect request.
  static BackoffPolicy tray();

  // After a successful opening, and on resume.
  void reset();
  // The wait after an attempt that failed or ended; the one after it is a step longer.
  double after_attempt();
  double after_reconnect_request();
  double no_port_wait() const { return _steps.no_port_seconds; }
  // What after_attempt() gives next.
  double next() const { return _next; }

 private:
  double _grown(double seconds) const;

  Steps _steps;
  double _next;
};

enum class AttemptFailure {
  open_failed,  // the port could not be opened (absent, busy, no access)
  link_lost,    // the port failed during the session
  other,        // anything else that ended the attempt
};

struct LostAttempt {
  std::string port;
  std::string failure;  // the failure's text
  AttemptFailure kind = AttemptFailure::link_lost;
  // False for a failed open that repeats one told less than a minute ago: trace it only.
  bool tell = true;
  double wait_seconds = 0.0;  // the back-off that follows
};

// The supervisor's status changes, called on its thread. The programs turn them into their
// lines, states and icons. They must not call suspend() (it waits for this thread).
class SupervisorHooks {
 public:
  virtual ~SupervisorHooks() = default;
  // No port to try this round; tell is false while that was told less than a minute ago.
  virtual void on_no_port(bool tell) { (void)tell; }
  // A port is there again after rounds without one.
  virtual void on_port_found(const std::string& port) { (void)port; }
  // Listing the serial ports failed: no port this round, and the no-port wait follows. Told
  // once until listing works again.
  virtual void on_listing_failed(const std::string& failure) { (void)failure; }
  // Listing works again after rounds in which it failed.
  virtual void on_listing_restored() {}
  // An attempt on the port starts; tell is false while the port keeps failing to open the same
  // way and its last report is less than a minute old.
  virtual void on_attempt(const std::string& port, bool tell) {
    (void)port;
    (void)tell;
  }
  // Opened and settled: the session starts now.
  virtual void on_connected(const std::string& port) { (void)port; }
  virtual void on_lost(const LostAttempt& lost) { (void)lost; }
  // A reconnect request ended the attempt; the (short) wait that follows.
  virtual void on_reconnect_requested(double wait_seconds) { (void)wait_seconds; }
  // The port is closed for the machine's sleep; no attempt until resume().
  virtual void on_suspended() {}
  virtual void on_resumed() {}
  // Stop was seen; run() returns after this.
  virtual void on_stopping() {}
};

// What the supervisor takes from the outside world.
struct SupervisorServices {
  // The port of the next attempt; absent or empty when there is none. A failure (the port
  // listing failed) counts as no port this round.
  std::function<std::optional<std::string>()> choose_port;
  std::function<std::unique_ptr<platform::SerialPort>(const std::string& port)> open_port;
  // Drives the board until the port fails (throws) or one of the events is set (returns).
  std::function<void(platform::SerialPort& port, const SessionDeps& deps, const Event& stop,
                     const Event& end)>
      run_session;
};

// open_serial at the link's speed with the read time-out (absent: the default) and the real
// session loop.
SupervisorServices real_supervisor_services(
    std::function<std::optional<std::string>()> choose_port,
    std::optional<double> read_timeout_seconds = std::nullopt);

// Keeps a board connected: chooses a port, opens it, lets the board settle, runs sessions on
// it, and after each attempt switches the sampler's process, temperature and load sampling
// off, closes the port and backs off, until stop is set. A failed open that repeats is told
// once and then once a minute. Waits go through the clock.
//
// wake(), suspend() and resume() may be called from any thread, also before or after run();
// the supervisor must outlive those calls.
class Supervisor {
 public:
  // reconnect (optional) ends a session and shortens the wait after it; the supervisor clears it
  // at the start of every attempt. clock absent: the real one.
  Supervisor(BackoffPolicy policy, SupervisorServices services, SupervisorHooks& hooks,
             const Event& stop, Event* reconnect = nullptr, std::shared_ptr<Clock> clock = nullptr);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Runs attempts with these collaborators until stop is set.
  void run(const SessionDeps& deps);

  // A serial port may have appeared: a running back-off or no-port wait ends at once, so the
  // next attempt (and its port choice) runs now. The back-off step is kept; a running session
  // goes on.
  void wake();
  // The machine is about to sleep: a running session ends (its port is cancelled), the port is
  // closed and no attempt is made until resume(), or SUSPEND_LIMIT_SECONDS awake without one.
  // Returns once the port is closed, or after SUSPEND_CLOSE_LIMIT_SECONDS at most.
  void suspend();
  // The machine is back: the next attempt runs at once, with the back-off reset.
  void resume();

 private:
  // The port choice of this round; a failed listing is told once and gives none.
  std::optional<std::string> _choose_port();
  // One attempt on the chosen port; fills lost when it failed.
  void _attempt(const std::string& port, const SessionDeps& deps, std::optional<LostAttempt>& lost);
  void _run_connected(platform::SerialPort& port, const std::string& name, const SessionDeps& deps);
  void _clean_up(std::unique_ptr<platform::SerialPort>& port, const SessionDeps& deps);
  void _report(LostAttempt lost);
  // Waits up to the seconds unless stop, suspend, resume or wake come first.
  void _pause(double seconds);
  // Blocks while suspended: until resume(), stop, or SUSPEND_LIMIT_SECONDS.
  void _sit_out_suspension();
  // Takes a pending resume; true when there was one.
  bool _take_resume();
  bool _suspended() const;
  void _set_port_busy(bool busy);

  BackoffPolicy _policy;
  SupervisorServices _services;
  SupervisorHooks& _hooks;
  const Event& _stop;
  Event* _reconnect;
  std::shared_ptr<Clock> _clock;

  // Set by stop, wake, suspend and resume: ends the waits.
  Event _interrupt;
  // Set by stop, a reconnect request and suspend: ends the settle and the session.
  Event _session_end;
  Event::Subscription _stop_ends_waits;
  Event::Subscription _stop_ends_session;
  Event::Subscription _reconnect_ends_session;

  mutable std::mutex _mutex;  // guards the fields below
  std::condition_variable _port_idle;
  bool _is_suspended = false;
  bool _resume_pending = false;
  bool _wake_pending = false;
  bool _in_session = false;
  bool _port_busy = false;  // from the opening to the close

  // Lasting conditions, told when they start and once a minute.
  RepeatedFailure _no_port;
  RepeatedFailure _failed_open;
  std::optional<std::string> _last_port;
  bool _listing_failed = false;
};

}  // namespace pelorin
