#pragma once

#include <functional>
#include <memory>
#include <utility>

namespace pelorin::platform {

// The requests to stop that a console program gets: Ctrl-C, SIGTERM (service managers, session
// logouts) and SIGHUP (the terminal closed) on Linux; Ctrl-C and Ctrl-Break on Windows.
//
// Made first thing in main, before any thread starts, and kept until main returns. On Linux it
// blocks the stop signals there, so every thread started later inherits the block, and one
// thread of its own reads them from a signalfd: no signal handler ever runs. On Windows the
// console calls its control handler on a thread of the console's.
//
// While no handler is set, a stop request ends the process as it would by default (one that
// the program was started with ignored stays ignored). With a handler, the first request calls
// it and a second one ends the process at once, so a stop that sticks can still be cut short.
// One per process.
class InterruptWatcher {
 public:
  virtual ~InterruptWatcher() = default;
  // Replaces the handler; it runs on the watcher's thread and must return quickly.
  virtual void set_handler(std::function<void()> on_interrupt) = 0;
  // Back to the default; waits for a handler that is running.
  virtual void clear_handler() = 0;
};

// Throws std::system_error when the system refuses what the watcher needs.
std::unique_ptr<InterruptWatcher> make_interrupt_watcher();

// A handler for the lifetime of this object.
class InterruptHandling {
 public:
  InterruptHandling(InterruptWatcher& watcher, std::function<void()> on_interrupt)
      : _watcher(watcher) {
    _watcher.set_handler(std::move(on_interrupt));
  }
  ~InterruptHandling() { _watcher.clear_handler(); }
  InterruptHandling(const InterruptHandling&) = delete;
  InterruptHandling& operator=(const InterruptHandling&) = delete;

 private:
  InterruptWatcher& _watcher;
};

}  // namespace pelorin::platform
