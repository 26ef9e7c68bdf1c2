// Sleep and resume notices as WM_POWERBROADCAST, which Windows sends to every top-level window:
// a hidden one on the monitor's own thread, so that the callbacks run there and the thread's
// end (joined by the destructor) is the end of every callback. The system waits about two
// seconds for PBT_APMSUSPEND to be handled, which is what closing the port needs.
#include <windows.h>

#include <exception>
#include <future>
#include <string>
#include <thread>

#include "common/named_thread.h"
#include "common/trace.h"
#include "platform/power_callback.h"
#include "platform/power_monitor.h"

namespace pelorin::platform {
namespace {

constexpr const wchar_t* WINDOW_CLASS = L"PelorinPowerMonitor";

class WindowPowerMonitor final : public PowerMonitor {
 public:
  explicit WindowPowerMonitor(PowerCallbacks callbacks) : _callbacks(std::move(callbacks)) {}
  WindowPowerMonitor(const WindowPowerMonitor&) = delete;
  WindowPowerMonitor& operator=(const WindowPowerMonitor&) = delete;

  ~WindowPowerMonitor() override {
    if (_thread.joinable()) {
      PostMessageW(_window, WM_CLOSE, 0, 0);
      _thread.join();
    }
  }

  // Creates the window on the monitor's thread; false (reported) when it cannot be made.
  bool start() {
    std::promise<bool> created;
    auto result = created.get_future();
    _thread = start_named_thread("power", [this, &created] { run(created); });
    if (!result.get()) {
      _thread.join();
      return false;
    }
    return true;
  }

 private:
  void run(std::promise<bool>& created) {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = &WindowPowerMonitor::window_procedure;
    window_class.hInstance = instance;
    window_class.lpszClassName = WINDOW_CLASS;
    if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      trace("[power] no sleep notices: cannot register the window class, error " +
            std::to_string(GetLastError()));
      created.set_value(false);
      return;
    }
    // Top-level (message-only windows get no broadcasts) and never shown.
    _window = CreateWindowExW(WS_EX_TOOLWINDOW, WINDOW_CLASS, L"Pelorin power", WS_POPUP, 0, 0, 0,
                              0, nullptr, nullptr, instance, this);
    if (_window == nullptr) {
      trace("[power] no sleep notices: cannot create the window, error " +
            std::to_string(GetLastError()));
      created.set_value(false);
      return;
    }
    created.set_value(true);
    MSG message{};
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }

  void on_power_broadcast(WPARAM event) {
    if (event == PBT_APMSUSPEND) {
      run_power_callback(_callbacks.before_sleep, "before sleep");
    } else if (event == PBT_APMRESUMEAUTOMATIC) {
      // Sent on every wake, also after a critical sleep that sent no PBT_APMSUSPEND.
      run_power_callback(_callbacks.after_resume, "after resume");
    }
  }

  static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam,
                                           LPARAM lparam) {
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<WindowPowerMonitor*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
      case WM_POWERBROADCAST:
        if (self != nullptr) {
          self->on_power_broadcast(wparam);
        }
        return TRUE;
      case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
      default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
  }

  PowerCallbacks _callbacks;
  HWND _window = nullptr;
  std::thread _thread;
};

}  // namespace

std::unique_ptr<PowerMonitor> make_power_monitor(PowerCallbacks callbacks) {
  auto monitor = std::make_unique<WindowPowerMonitor>(std::move(callbacks));
  if (!monitor->start()) {
    return nullptr;
  }
  return monitor;
}

}  // namespace pelorin::platform
