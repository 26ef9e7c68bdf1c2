// Stop requests through the console control handler, which the console calls on a thread of
// its own for Ctrl-C and Ctrl-Break. Returning FALSE hands the request on to the default
// handler, which ends the process.
#include "platform/interrupt_watcher.h"

#include <windows.h>

#include <mutex>
#include <system_error>

namespace pelorin::platform {
namespace {

class ConsoleInterruptWatcher;

// The control handler takes no context, so the one watcher of the process is found here.
struct Registration {
  std::mutex mutex;
  ConsoleInterruptWatcher* watcher = nullptr;
};

Registration& registration() {
  static Registration instance;
  return instance;
}

class ConsoleInterruptWatcher : public InterruptWatcher {
 public:
  ConsoleInterruptWatcher() {
    {
      std::lock_guard lock(registration().mutex);
      registration().watcher = this;
    }
    if (!SetConsoleCtrlHandler(&ConsoleInterruptWatcher::on_control, TRUE)) {
      const DWORD error = GetLastError();
      unregister();
      throw std::system_error(static_cast<int>(error), std::system_category(),
                              "cannot watch for Ctrl-C");
    }
  }

  ~ConsoleInterruptWatcher() override {
    SetConsoleCtrlHandler(&ConsoleInterruptWatcher::on_control, FALSE);
    unregister();
  }

  ConsoleInterruptWatcher(const ConsoleInterruptWatcher&) = delete;
  ConsoleInterruptWatcher& operator=(const ConsoleInterruptWatcher&) = delete;

  void set_handler(std::function<void()> on_interrupt) override {
    std::lock_guard lock(registration().mutex);
    _handler = std::move(on_interrupt);
  }

  void clear_handler() override {
    std::lock_guard lock(registration().mutex);
    _handler = nullptr;
  }

 private:
  static void unregister() {
    std::lock_guard lock(registration().mutex);
    registration().watcher = nullptr;
  }

  // Under the registration's lock, so that clear_handler() waits for a handler that runs.
  static BOOL WINAPI on_control(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
      return FALSE;
    }
    std::lock_guard lock(registration().mutex);
    ConsoleInterruptWatcher* watcher = registration().watcher;
    if (watcher == nullptr || !watcher->_handler || watcher->_interrupted) {
      return FALSE;
    }
    watcher->_interrupted = true;
    watcher->_handler();
    return TRUE;
  }

  std::function<void()> _handler;
  // A request has reached a handler: the next one ends the process.
  bool _interrupted = false;
};

}  // namespace

std::unique_ptr<InterruptWatcher> make_interrupt_watcher() {
  return std::make_unique<ConsoleInterruptWatcher>();
}

}  // namespace pelorin::platform
