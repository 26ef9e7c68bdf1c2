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
#include <unistd.h>
#endif

#include "common/named_thread.h"

namespace pelorin {
namespace {

// The handler wakes the watcher through a pipe: write() may be called from a signal handler,
// and the watcher's read() is a blocking call that every runtime (ThreadSanitizer's included)
// lets a signal interrupt. An atomic wait would sleep in a raw futex, where ThreadSanitizer
// holds a signal back until the thread calls into the library again: never, for the watcher.
#ifdef _WIN32
int make_pipe(int fds[2]) {
  return ::_pipe(fds, 64, _O_BINARY | _O_NOINHERIT);
}
int write_byte(int fd) {
  const char byte = 1;
  return ::_write(fd, &byte, 1);
}
int read_byte(int fd) {
  char byte = 0;
  return ::_read(fd, &byte, 1);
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
int read_byte(int fd) {
  char byte = 0;
  return static_cast<int>(::read(fd, &byte, 1));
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

// Ctrl-C, and SIGTERM, with which service managers and session logouts stop programs; SIGHUP
// when the terminal that started the program closes.
#ifdef SIGHUP
constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
#else
constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM};
#endif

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

// Reads until one byte came; a read cut short by a signal is tried again.
void wait_for_byte(int fd) {
  while (read_byte(fd) < 0 && errno == EINTR) {
  }
}

}  // namespace

InterruptWatcher::InterruptWatcher(std::function<void()> on_interrupt)
    : _on_interrupt(std::move(on_interrupt)) {
  static_assert(std::atomic<int>::is_always_lock_free);
  static_assert(std::atomic<bool>::is_always_lock_free);
  int fds[2] = {-1, -1};
  if (make_pipe(fds) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot watch for Ctrl-C");
  }
  _read_fd = fds[0];
  _write_fd = fds[1];
  INTERRUPTED.store(false);
  WATCHER_CLOSING.store(false);
  WAKE_FD.store(_write_fd);
  _thread = start_named_thread("interrupt", [this] {
    wait_for_byte(_read_fd);
    if (!WATCHER_CLOSING.load() && INTERRUPTED.load()) {
      _on_interrupt();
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
  close_fd(_read_fd);
  close_fd(_write_fd);
}

bool InterruptWatcher::interrupted() const {
  return INTERRUPTED.load();
}

}  // namespace pelorin
