#pragma once

#include <functional>
#include <thread>

#ifndef _WIN32
#include <csignal>
#endif

namespace pelorin {

// Turns Ctrl-C (SIGINT) and SIGTERM into a call of on_interrupt on the thread "interrupt". With
// block_here (Linux), the signals are blocked in the calling thread, and so in the threads it
// starts later, and the watcher reads them from a signalfd; a program whose libraries already
// run threads of their own (Qt) leaves it off. A signal that reaches a thread that does not block
// it runs a handler that sets a lock-free flag and writes a byte to a pipe the watcher reads.
// After the first signal the default actions return, so a second one ends a stuck program at
// once. One per process, destroyed on the thread that made it; throws std::system_error when no
// pipe can be made.
class InterruptWatcher {
 public:
  explicit InterruptWatcher(std::function<void()> on_interrupt, bool block_here = false);
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

  bool interrupted() const;

 private:
  std::function<void()> _on_interrupt;
  int _read_fd = -1;
  int _write_fd = -1;
  int _signal_fd = -1;
  bool _block_here = false;
#ifndef _WIN32
  sigset_t _saved_mask{};
#endif
  std::thread _thread;
};

}  // namespace pelorin
