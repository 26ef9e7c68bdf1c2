#pragma once

#include <functional>
#include <thread>

namespace pelorin {

// Turns Ctrl-C (SIGINT), SIGTERM and SIGHUP into a call of on_interrupt on the thread "interrupt".
// The signal handler only sets a lock-free flag and writes a byte to a pipe that thread reads.
// After the first signal the default actions return, so a second one ends a stuck program at once.
// One per process; throws std::system_error when no pipe can be made.
class InterruptWatcher {
 public:
  explicit InterruptWatcher(std::function<void()> on_interrupt);
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

  bool interrupted() const;

 private:
  std::function<void()> _on_interrupt;
  int _read_fd = -1;
  int _write_fd = -1;
  std::thread _thread;
};

}  // namespace pelorin
