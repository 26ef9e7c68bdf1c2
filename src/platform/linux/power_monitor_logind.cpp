// Sleep and resume notices from systemd-logind on the D-Bus system bus. A "delay" inhibitor
// lock makes logind wait for us (up to its InhibitDelayMaxSec) after PrepareForSleep(true):
// the lock is released only once before_sleep has returned, and taken again on resume.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/named_thread.h"
#include "common/trace.h"
#include "platform/power_callback.h"
#include "platform/power_monitor.h"

namespace pelorin::platform {
namespace {

constexpr const char* LOGIN1_NAME = "org.freedesktop.login1";
constexpr const char* LOGIN1_PATH = "/org/freedesktop/login1";
constexpr const char* LOGIN1_MANAGER = "org.freedesktop.login1.Manager";
// A system bus that has hung must not hold up the caller of the factory for long.
constexpr std::uint64_t METHOD_TIMEOUT_USEC = 5'000'000;
constexpr const char* LOGIN1_OWNER_RULE =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.freedesktop.login1'";

std::string bus_error_text(int rc, const sd_bus_error* error) {
  if (error != nullptr && sd_bus_error_is_set(error)) {
    std::string text = error->name;
    if (error->message != nullptr) {
      text += std::string(" (") + error->message + ")";
    }
    return text;
  }
  return std::strerror(rc < 0 ? -rc : rc);
}

// Milliseconds until sd-bus's absolute CLOCK_MONOTONIC deadline, -1 for none.
int poll_timeout_ms(std::uint64_t deadline_usec) {
  if (deadline_usec == std::numeric_limits<std::uint64_t>::max()) {
    return -1;
  }
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t now_usec = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 +
                                 static_cast<std::uint64_t>(now.tv_nsec) / 1000;
  if (deadline_usec <= now_usec) {
    return 0;
  }
  const std::uint64_t ms = (deadline_usec - now_usec + 999) / 1000;
  return ms > 60'000 ? 60'000 : static_cast<int>(ms);
}

class LogindPowerMonitor final : public PowerMonitor {
 public:
  LogindPowerMonitor(PowerCallbacks callbacks, sd_bus* bus, int stop_fd)
      : _callbacks(std::move(callbacks)), _bus(bus), _stop_fd(stop_fd) {}

  LogindPowerMonitor(const LogindPowerMonitor&) = delete;
  LogindPowerMonitor& operator=(const LogindPowerMonitor&) = delete;

  ~LogindPowerMonitor() override {
    if (_thread.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto written = ::write(_stop_fd, &one, sizeof one);
      _thread.join();
    }
    release_lock();
    sd_bus_slot_unref(_inhibit_call);
    sd_bus_slot_unref(_sleep_match);
    sd_bus_slot_unref(_owner_match);
    sd_bus_flush_close_unref(_bus);
    ::close(_stop_fd);
  }

  // Subscribes on the caller's thread, so that a notice sent once the factory has returned is
  // seen; false (reported) when the bus refuses the subscriptions.
  bool subscribe() {
    int rc =
        sd_bus_match_signal(_bus, &_sleep_match, LOGIN1_NAME, LOGIN1_PATH, LOGIN1_MANAGER,
                            "PrepareForSleep", &LogindPowerMonitor::on_prepare_for_sleep, this);
    if (rc >= 0) {
      rc = sd_bus_add_match(_bus, &_owner_match, LOGIN1_OWNER_RULE,
                            &LogindPowerMonitor::on_owner_changed, this);
    }
    if (rc < 0) {
      trace(std::string("[power] no sleep notices: cannot subscribe on the system bus: ") +
            std::strerror(-rc));
      return false;
    }
    request_lock();
    return true;
  }

  void start() {
    _thread = start_named_thread("power", [this] { run(); });
  }

 private:
  // Whether the owner asked the thread to end; looked at between messages too, since notices
  // that keep coming would otherwise hold it in the bus's queue for good.
  bool stop_requested() const {
    pollfd stop{_stop_fd, POLLIN, 0};
    return ::poll(&stop, 1, 0) > 0 && (stop.revents & POLLIN) != 0;
  }

  void run() {
    for (;;) {
      int rc = 0;
      do {
        rc = sd_bus_process(_bus, nullptr);
        if (rc > 0 && stop_requested()) {
          return;
        }
      } while (rc > 0);
      if (rc < 0) {
        trace(std::string("[power] system bus connection lost, no more sleep notices: ") +
              std::strerror(-rc));
        wake_without_notice("the system bus is gone");
        return;
      }
      std::uint64_t deadline = 0;
      if (sd_bus_get_timeout(_bus, &deadline) < 0) {
        deadline = std::numeric_limits<std::uint64_t>::max();
      }
      const int events = sd_bus_get_events(_bus);
      pollfd fds[2] = {{sd_bus_get_fd(_bus), static_cast<short>(events < 0 ? 0 : events), 0},
                       {_stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, poll_timeout_ms(deadline)) < 0 && errno != EINTR) {
        trace(std::string("[power] cannot wait on the system bus: ") + std::strerror(errno));
        wake_without_notice("the system bus cannot be read");
        return;
      }
      if ((fds[1].revents & POLLIN) != 0) {
        return;
      }
    }
  }

  // Asks logind for a delay lock; the answer comes to on_inhibit_reply. One request at a time.
  void request_lock() {
    if (_inhibit_call != nullptr) {
      return;
    }
    const int rc = sd_bus_call_method_async(
        _bus, &_inhibit_call, LOGIN1_NAME, LOGIN1_PATH, LOGIN1_MANAGER, "Inhibit",
        &LogindPowerMonitor::on_inhibit_reply, this, "ssss", "sleep", "Pelorin",
        "Closes the board's serial port before sleep", "delay");
    if (rc < 0) {
      _inhibit_call = nullptr;
      trace(std::string("[power] cannot ask for a delay lock: ") + std::strerror(-rc));
    }
  }

  void release_lock() {
    if (_lock_fd >= 0) {
      ::close(_lock_fd);
      _lock_fd = -1;
    }
  }

  void keep_lock(sd_bus_message* reply) {
    int fd = -1;
    const int rc = sd_bus_message_read(reply, "h", &fd);
    if (rc < 0 || fd < 0) {
      trace("[power] malformed answer to Inhibit");
      return;
    }
    // The message owns its fd; our copy must not leak into child processes, where it would
    // hold the lock for them.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) {
      trace(std::string("[power] cannot keep the delay lock: ") + std::strerror(errno));
      return;
    }
    release_lock();
    if (_asleep) {
      ::close(copy);  // asked for before the sleep began: holding it would only delay the sleep
      return;
    }
    _lock_fd = copy;
  }

  static int on_inhibit_reply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* self = static_cast<LogindPowerMonitor*>(userdata);
    self->_inhibit_call = sd_bus_slot_unref(self->_inhibit_call);
    const sd_bus_error* error = sd_bus_message_get_error(reply);
    if (error == nullptr) {
      self->report_login1(true);
      self->_lock_refused = false;
      self->keep_lock(reply);
      return 0;
    }
    if (sd_bus_error_has_name(error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
        sd_bus_error_has_name(error, SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
      self->report_login1(false);
    } else if (!self->_lock_refused) {
      // Notices still come; only the sleep does not wait. Asked again at every resume, told once.
      self->_lock_refused = true;
      trace("[power] no delay lock, sleep will not wait for the port to close: " +
            bus_error_text(0, error));
    }
    return 0;
  }

  // login1 coming or going is reported once each way; trace, as a system without logind is
  // not a fault of ours.
  void report_login1(bool present) {
    if (_login1_present && *_login1_present == present) {
      return;
    }
    _login1_present = present;
    trace(present ? "[power] login1 is on the system bus: sleep notices on"
                  : "[power] login1 is not on the system bus: waiting for it");
  }

  static int on_owner_changed(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* self = static_cast<LogindPowerMonitor*>(userdata);
    const char* name = nullptr;
    const char* old_owner = nullptr;
    const char* new_owner = nullptr;
    if (sd_bus_message_read(message, "sss", &name, &old_owner, &new_owner) < 0) {
      return 0;
    }
    if (new_owner == nullptr || *new_owner == '\0') {
      self->report_login1(false);
      self->release_lock();  // held by a logind that is gone
      self->wake_without_notice("login1 left the system bus");
      return 0;
    }
    // A new logind knows nothing of the old one's locks, nor of a sleep the old one began.
    self->release_lock();
    if (self->_asleep) {
      self->wake_without_notice("login1 has a new owner");
    } else {
      self->request_lock();
    }
    return 0;
  }

  // A sleep whose resume notice can no longer come (its sender or the bus went away while the
  // machine slept) ends as a resume would, so the board is not left closed.
  void wake_without_notice(const char* why) {
    if (!_asleep) {
      return;
    }
    trace(std::string("[power] no resume notice can come (") + why + "): taken as a wake");
    after_resume();
  }

  static int on_prepare_for_sleep(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* self = static_cast<LogindPowerMonitor*>(userdata);
    int starting = 0;
    if (sd_bus_message_read(message, "b", &starting) < 0) {
      trace("[power] malformed PrepareForSleep");
      return 0;
    }
    if (starting != 0) {
      self->before_sleep();
    } else {
      self->after_resume();
    }
    return 0;
  }

  void before_sleep() {
    if (_asleep) {
      return;
    }
    _asleep = true;
    run_power_callback(_callbacks.before_sleep, "before sleep");
    release_lock();  // now logind may go on with the sleep
  }

  void after_resume() {
    if (!_asleep) {
      return;
    }
    _asleep = false;
    request_lock();  // in flight while the callback runs
    run_power_callback(_callbacks.after_resume, "after resume");
  }

  PowerCallbacks _callbacks;
  sd_bus* _bus;
  int _stop_fd;
  sd_bus_slot* _sleep_match = nullptr;
  sd_bus_slot* _owner_match = nullptr;
  sd_bus_slot* _inhibit_call = nullptr;
  int _lock_fd = -1;
  bool _asleep = false;
  bool _lock_refused = false;
  std::optional<bool> _login1_present;
  std::thread _thread;
};

}  // namespace

// Without a system bus there is nothing to wait on (it outlives every user program), so no
// monitor. A bus without login1 gets one that waits for login1 to appear: logind may start
// late or restart, and waiting costs a thread that sleeps in poll.
std::unique_ptr<PowerMonitor> make_power_monitor(PowerCallbacks callbacks) {
  sd_bus* bus = nullptr;
  const int rc = sd_bus_open_system(&bus);
  if (rc < 0) {
    trace(std::string("[power] no sleep notices: cannot open the D-Bus system bus: ") +
          std::strerror(-rc));
    return nullptr;
  }
  sd_bus_set_method_call_timeout(bus, METHOD_TIMEOUT_USEC);
  const int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd < 0) {
    trace(std::string("[power] no sleep notices: ") + std::strerror(errno));
    sd_bus_flush_close_unref(bus);
    return nullptr;
  }
  auto monitor = std::make_unique<LogindPowerMonitor>(std::move(callbacks), bus, stop_fd);
  if (!monitor->subscribe()) {
    return nullptr;
  }
  monitor->start();
  return monitor;
}

}  // namespace pelorin::platform
