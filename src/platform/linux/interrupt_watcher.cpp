// Stop signals read from a signalfd. Blocked in main before any thread starts, they stay pending
// for the process until the watcher's thread reads them, so no handler has to run: a runtime
// that runs handlers late (ThreadSanitizer) lost Ctrl-C given to a thread that waited on a
// condition.
#include "platform/interrupt_watcher.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/thread_name.h"

namespace pelorin::platform {
namespace {

constexpr std::array<int, 3> STOP_SIGNALS = {SIGINT, SIGTERM, SIGHUP};

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : STOP_SIGNALS) {
    sigaddset(&set, signal);
  }
  return set;
}

// A blocked signal is queued even while it is ignored, so the disposition the program was
// started with is looked at here.
bool started_ignored(int signal) {
  struct sigaction current {};
  return ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// What the signal does by default, to the whole process: it is raised again, unblocked on
// this thread alone.
[[noreturn]] void end_as_by_default(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signal);
  std::_Exit(128 + signal);  // not reached: each stop signal ends a process by default
}

class SignalfdInterruptWatcher : public InterruptWatcher {
 public:
  SignalfdInterruptWatcher() {
    for (const int signal : STOP_SIGNALS) {
      _ignored[index_of(signal)] = started_ignored(signal);
    }
    const sigset_t stops = stop_signal_set();
    ::pthread_sigmask(SIG_BLOCK, &stops, &_saved_mask);
    _signal_fd = ::signalfd(-1, &stops, SFD_CLOEXEC);
    _wake_fd = ::eventfd(0, EFD_CLOEXEC);
    if (_signal_fd < 0 || _wake_fd < 0) {
      const int error = errno;
      release();
      throw std::system_error(error, std::generic_category(), "cannot watch for Ctrl-C");
    }
    _thread = std::thread([this] {
      set_current_thread_name("interrupt");
      watch();
    });
  }

  ~SignalfdInterruptWatcher() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(_wake_fd, &one, sizeof one);
    _thread.join();
    release();
  }

  SignalfdInterruptWatcher(const SignalfdInterruptWatcher&) = delete;
  SignalfdInterruptWatcher& operator=(const SignalfdInterruptWatcher&) = delete;

  void set_handler(std::function<void()> on_interrupt) override {
    std::lock_guard lock(_mutex);
    _handler = std::move(on_interrupt);
  }

  void clear_handler() override {
    std::lock_guard lock(_mutex);
    _handler = nullptr;
  }

 private:
  static std::size_t index_of(int signal) {
    for (std::size_t i = 0; i < STOP_SIGNALS.size(); ++i) {
      if (STOP_SIGNALS[i] == signal) {
        return i;
      }
    }
    return 0;
  }

  void watch() {
    std::array<pollfd, 2> fds{{{_signal_fd, POLLIN, 0}, {_wake_fd, POLLIN, 0}}};
    for (;;) {
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        continue;  // EINTR: nothing else can fail with these descriptors
      }
      if (fds[1].revents & POLLIN) {
        return;
      }
      signalfd_siginfo info{};
      if (::read(_signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        on_signal(static_cast<int>(info.ssi_signo));
      }
    }
  }

  // Under the lock, so that clear_handler() waits for a handler that runs.
  void on_signal(int signal) {
    std::lock_guard lock(_mutex);
    if (_handler && !_interrupted) {
      _interrupted = true;
      _handler();
      return;
    }
    if (!_handler && !_interrupted && _ignored[index_of(signal)]) {
      return;
    }
    end_as_by_default(signal);
  }

  void release() {
    if (_signal_fd >= 0) {
      ::close(_signal_fd);
    }
    if (_wake_fd >= 0) {
      ::close(_wake_fd);
    }
    _signal_fd = _wake_fd = -1;
    // What is still pending now gets its default action.
    ::pthread_sigmask(SIG_SETMASK, &_saved_mask, nullptr);
  }

  std::array<bool, STOP_SIGNALS.size()> _ignored{};
  sigset_t _saved_mask{};
  int _signal_fd = -1;
  int _wake_fd = -1;
  std::mutex _mutex;
  std::function<void()> _handler;
  // A request has reached a handler: the next one ends the process.
  bool _interrupted = false;
  std::thread _thread;
};

}  // namespace

std::unique_ptr<InterruptWatcher> make_interrupt_watcher() {
  return std::make_unique<SignalfdInterruptWatcher>();
}

}  // namespace pelorin::platform
