#include "listener/console/interrupt_watcher.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>
#endif

#include "common/named_thread.h"

namespace pelorin {
namespace {

// A signal handler wakes the watcher through a pipe: write() may be called from a handler, and
// the watcher's wait is a blocking call that a signal interrupts. Where the stop signals are
// blocked in the threads, the watcher reads them from a signalfd and no handler has to run at
// all: a runtime that runs handlers late (ThreadSanitizer) lost Ctrl-C given to a thread that
// waited on a condition.
#ifdef _WIN32
int make_pipe(int fds[2]) {
  return ::_pipe(fds, 64, _O_BINARY | _O_NOINHERIT);
}
int write_byte(int fd) {
  const char byte = 1;
  return ::_write(fd, &byte, 1);
}
void close_fd(int fd) {
  ::_close(fd);
}
#else
int make_pipe(int fds[2]) {
  return ::pipe2(fds, O_CLOEXEC);
}
int write_byte(int fd) {
  const char byte = 1;
  return static_cast<int>(::write(fd, &byte, 1));
}
void close_fd(int fd) {
  ::close(fd);
}
#endif

// Signal handlers can reach only lock-free atomics; these are the one place the process-wide
// interrupt state can live.
std::atomic<int> WAKE_FD{-1};
std::atomic<bool> INTERRUPTED{false};
std::atomic<bool> WATCHER_CLOSING{false};

// Ctrl-C, and SIGTERM, with which service managers and session logouts stop programs.
constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM};

void set_stop_handlers(void (*handler)(int)) {
  for (int signal : STOP_SIGNALS) {
    std::signal(signal, handler);
  }
}

extern "C" void on_stop_signal(int) {
  const int saved_errno = errno;
  set_stop_handlers(SIG_DFL);
  INTERRUPTED.store(true);
  write_byte(WAKE_FD.load());
  errno = saved_errno;
}

#ifdef _WIN32
// Waits for the pipe's byte.
void wait_for_stop(int read_fd, int /*signal_fd*/) {
  char byte = 0;
  while (::_read(read_fd, &byte, 1) < 0 && errno == EINTR) {
  }
}
#else
sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : STOP_SIGNALS) {
    sigaddset(&set, signal);
  }
  return set;
}

// Waits for the pipe's byte or a stop signal on the signalfd.
void wait_for_stop(int read_fd, int signal_fd) {
  pollfd fds[2] = {{read_fd, POLLIN, 0}, {signal_fd, POLLIN, 0}};
  const nfds_t count = signal_fd >= 0 ? 2 : 1;
  for (;;) {
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    if (count == 2 && (fds[1].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      if (::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        set_stop_handlers(SIG_DFL);
        INTERRUPTED.store(true);
        // A second stop signal ends the program at once, through this thread.
        const sigset_t set = stop_signal_set();
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return;
      }
    }
    if ((fds[0].revents & POLLIN) != 0) {
      return;
    }
  }
}
#endif

}  // namespace

InterruptWatcher::InterruptWatcher(std::function<void()> on_interrupt, bool block_here)
    : _on_interrupt(std::move(on_interrupt)), _block_here(block_here) {
  static_assert(std::atomic<int>::is_always_lock_free);
  static_assert(std::atomic<bool>::is_always_lock_free);
  int fds[2] = {-1, -1};
  if (make_pipe(fds) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot watch for Ctrl-C");
  }
  _read_fd = fds[0];
  _write_fd = fds[1];
#ifndef _WIN32
  // Blocked here, and so in the threads started from here on, the signals wait for the
  // watcher to read them.
  const sigset_t set = stop_signal_set();
  if (_block_here) {
    pthread_sigmask(SIG_BLOCK, &set, &_saved_mask);
  }
  _signal_fd = ::signalfd(-1, &set, SFD_CLOEXEC);  // without it the handler alone serves
#endif
  INTERRUPTED.store(false);
  WATCHER_CLOSING.store(false);
  WAKE_FD.store(_write_fd);
  _thread = start_named_thread("interrupt", [this] {
    wait_for_stop(_read_fd, _signal_fd);
    if (!WATCHER_CLOSING.load() && INTERRUPTED.load()) {
      _on_interrupt();
    }
    if (!WATCHER_CLOSING.load()) {
      // Stays until the end, so that a second signal finds this thread.
      char byte = 0;
#ifdef _WIN32
      ::_read(_read_fd, &byte, 1);
#else
      while (::read(_read_fd, &byte, 1) < 0 && errno == EINTR) {
      }
#endif
    }
  });
  set_stop_handlers(on_stop_signal);
}

InterruptWatcher::~InterruptWatcher() {
  set_stop_handlers(SIG_DFL);
  WATCHER_CLOSING.store(true);
  write_byte(_write_fd);
  _thread.join();
  WAKE_FD.store(-1);
#ifndef _WIN32
  if (_signal_fd >= 0) {
    ::close(_signal_fd);
  }
  if (_block_here) {
    pthread_sigmask(SIG_SETMASK, &_saved_mask, nullptr);
  }
#endif
  close_fd(_read_fd);
  close_fd(_write_fd);
}

bool InterruptWatcher::interrupted() const {
  return INTERRUPTED.load();
}

}  // namespace pelorin
