#include "listener/console/interrupt_watcher.h"

#include <atomic>
#include <csignal>

#include "common/named_thread.h"

namespace pelorin {
namespace {

// Signal handlers can reach only lock-free atomics; these are the one place the process-wide
// interrupt state can live.
std::atomic_flag WAKE = ATOMIC_FLAG_INIT;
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
  set_stop_handlers(SIG_DFL);
  INTERRUPTED.store(true);
  WAKE.test_and_set();
  WAKE.notify_all();
}

}  // namespace

InterruptWatcher::InterruptWatcher(std::function<void()> on_interrupt)
    : _on_interrupt(std::move(on_interrupt)) {
  static_assert(std::atomic<bool>::is_always_lock_free);
  WAKE.clear();
  INTERRUPTED.store(false);
  WATCHER_CLOSING.store(false);
  _thread = start_named_thread("interrupt", [this] {
    WAKE.wait(false);
    if (!WATCHER_CLOSING.load() && INTERRUPTED.load()) {
      _on_interrupt();
    }
  });
  set_stop_handlers(on_stop_signal);
}

InterruptWatcher::~InterruptWatcher() {
  set_stop_handlers(SIG_DFL);
  WATCHER_CLOSING.store(true);
  WAKE.test_and_set();
  WAKE.notify_all();
  _thread.join();
}

bool InterruptWatcher::interrupted() const {
  return INTERRUPTED.load();
}

}  // namespace pelorin
