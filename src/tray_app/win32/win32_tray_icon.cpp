#include "tray_app/win32/win32_tray_icon.h"

#include <shellapi.h>
#include <windowsx.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "common/exception_kind.h"
#include "common/line_printer.h"
#include "platform/wide_text.h"
#include "tray_app/win32/win32_weather_prompt.h"

namespace pelorin {
namespace {

using platform::windows::error_text;
using platform::windows::widen;

constexpr const wchar_t* WINDOW_CLASS = L"PelorinTrayWindow";

void register_window_class(WNDPROC proc) {
  static std::once_flag once;  // one class per process, for every icon thread
  std::call_once(once, [proc] {
    WNDCLASSEXW cls{};
    cls.cbSize = sizeof cls;
    cls.lpfnWndProc = proc;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.lpszClassName = WINDOW_CLASS;
    RegisterClassExW(&cls);
  });
}

}  // namespace

void copy_to_field(wchar_t* field, std::size_t size, const std::wstring& text) {
  std::size_t n = std::min(text.size(), size - 1);
  if (n > 0 && n < text.size() && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) {
    --n;  // a high surrogate whose partner was cut off
  }
  text.copy(field, n);
  field[n] = L'\0';
}

bool Win32CallQueue::post(HWND window, Call call) {
  {
    std::lock_guard lock(_mutex);
    if (_closed) {
      return false;
    }
    _calls.push_back(std::move(call));
  }
  PostMessageW(window, Win32TrayController::CALL_MESSAGE, 0, 0);
  return true;
}

std::deque<Win32CallQueue::Call> Win32CallQueue::take() {
  std::lock_guard lock(_mutex);
  return std::exchange(_calls, {});
}

void Win32CallQueue::close() {
  std::lock_guard lock(_mutex);
  _closed = true;
  _calls.clear();
}

Win32TrayController::Win32TrayController(const TrayIconSetup& setup,
                                         std::shared_ptr<Win32CallQueue> calls)
    : _producer(setup.menu),
      _calls(std::move(calls)),
      _taskbar_created(RegisterWindowMessageW(L"TaskbarCreated")),
      _icon(make_win32_icon(setup.image)),
      _tooltip(widen(setup.title)) {
  register_window_class(&Win32TrayController::_window_proc);
  // Never shown; a top-level window rather than a message-only one, because only top-level
  // windows hear the taskbar's broadcast when the shell restarts.
  _window = CreateWindowExW(WS_EX_TOOLWINDOW, WINDOW_CLASS, widen(setup.name).c_str(), WS_POPUP, 0,
                            0, 0, 0, nullptr, nullptr, GetModuleHandleW(nullptr), this);
  if (_window == nullptr) {
    throw std::runtime_error("cannot create the tray window: " + error_text(GetLastError()));
  }
  rebuild_menu();
  _add_icon();
}

Win32TrayController::~Win32TrayController() {
  if (_added) {
    NOTIFYICONDATAW data = _icon_data(0);
    Shell_NotifyIconW(NIM_DELETE, &data);
  }
  SetWindowLongPtrW(_window, GWLP_USERDATA, 0);
  DestroyWindow(_window);
}

LRESULT CALLBACK Win32TrayController::_window_proc(HWND window, UINT message, WPARAM wparam,
                                                   LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    auto* creating = static_cast<Win32TrayController*>(create->lpCreateParams);
    creating->_window = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(creating));
  }
  auto* self = reinterpret_cast<Win32TrayController*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self == nullptr) {
    return DefWindowProcW(window, message, wparam, lparam);
  }
  // No exception may cross the system's frames of the message dispatch.
  try {
    return self->_handle(message, wparam, lparam);
  } catch (...) {
    print_line("Tray icon: " + current_exception_text());
  }
  return 0;
}

LRESULT Win32TrayController::_handle(UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == CALL_MESSAGE) {
    _run_calls();
    return 0;
  }
  if (message == ICON_MESSAGE) {
    _icon_event(LOWORD(lparam), wparam);
    return 0;
  }
  if (message == WM_CLOSE) {
    PostQuitMessage(0);  // asked to close (taskkill, logoff): the loop ends as on Exit
    return 0;
  }
  if (_taskbar_created != 0 && message == _taskbar_created) {
    _added = false;  // the new shell knows nothing of the old icon
    _add_icon();
    return 0;
  }
  return DefWindowProcW(_window, message, wparam, lparam);
}

void Win32TrayController::_icon_event(UINT event, WPARAM anchor) {
  if (_version4) {
    // The shell tells what the user did: the menu key, Shift+F10 or a right click ask for the
    // menu at the icon, a click, Return or Space select the icon.
    switch (event) {
      case WM_CONTEXTMENU:
        show_menu(POINT{GET_X_LPARAM(anchor), GET_Y_LPARAM(anchor)});
        break;
      case NIN_SELECT:
      case NIN_KEYSELECT:
        activate_default();
        break;
      default:
        break;
    }
    return;
  }
  switch (event) {  // a shell that kept the old form sends only the mouse messages
    case WM_RBUTTONUP:
    case WM_CONTEXTMENU:
      show_menu();
      break;
    case WM_LBUTTONUP:
      activate_default();
      break;
    default:
      break;
  }
}

void Win32TrayController::_run_calls() {
  for (Win32CallQueue::Call& call : _calls->take()) {
    try {
      call(*this);
    } catch (const std::exception& e) {
      print_line("Tray icon: " + exception_text(e));  // the next call still runs
    }
  }
}

NOTIFYICONDATAW Win32TrayController::_icon_data(UINT flags) const {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = _window;
  data.uID = ICON_ID;
  // Version 4 hides the standard tooltip unless it is asked for.
  data.uFlags = (flags & NIF_TIP) != 0 ? flags | NIF_SHOWTIP : flags;
  data.uCallbackMessage = ICON_MESSAGE;
  data.hIcon = _icon.get();
  copy_to_field(data.szTip, std::size(data.szTip), _tooltip);
  return data;
}

void Win32TrayController::_add_icon() {
  NOTIFYICONDATAW data = _icon_data(NIF_MESSAGE | NIF_ICON | NIF_TIP);
  // Without a shell tray yet (early at logon) the icon comes when the taskbar announces itself.
  _added = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
  if (!_added) {
    return;
  }
  ++_adds;
  // Without version 4 the keyboard never reaches the icon: no WM_CONTEXTMENU, no NIN_KEYSELECT.
  data.uVersion = NOTIFYICON_VERSION_4;
  _version4 = Shell_NotifyIconW(NIM_SETVERSION, &data) != FALSE;
}

void Win32TrayController::set_image(const RgbaImage& image) {
  _icon = make_win32_icon(image);
  if (_added) {
    NOTIFYICONDATAW data = _icon_data(NIF_ICON);
    Shell_NotifyIconW(NIM_MODIFY, &data);
  }
}

void Win32TrayController::set_title(const std::string& title) {
  _tooltip = widen(title);
  if (_added) {
    NOTIFYICONDATAW data = _icon_data(NIF_TIP);
    Shell_NotifyIconW(NIM_MODIFY, &data);
  }
}

void Win32TrayController::rebuild_menu() {
  if (_menu_open) {
    _rebuild_pending = true;  // rebuilt when it closes, not under the user's pointer
    return;
  }
  _replace_menu();
}

std::unique_ptr<Win32Menu> Win32TrayController::_replace_menu() {
  // Built before anything changes, so a failed build keeps the menu there is.
  auto fresh = std::make_unique<Win32Menu>(_producer ? _producer() : std::vector<MenuItem>{});
  _rebuild_pending = false;
  ++_builds;
  return std::exchange(_menu, std::move(fresh));
}

void Win32TrayController::notify(const std::string& title, const std::string& message) {
  // Queued from any thread, so nobody waits for the outcome: a failure is told here.
  if (!_added) {
    print_line("Balloon notification failed: the icon is not in the notification area");
    return;
  }
  NOTIFYICONDATAW data = _icon_data(NIF_INFO);
  copy_to_field(data.szInfoTitle, std::size(data.szInfoTitle), widen(title));
  copy_to_field(data.szInfo, std::size(data.szInfo), widen(message));
  data.dwInfoFlags = NIIF_INFO;
  SetLastError(ERROR_SUCCESS);
  if (!Shell_NotifyIconW(NIM_MODIFY, &data)) {
    const DWORD error = GetLastError();
    print_line(std::string("Balloon notification failed: the shell refused the balloon") +
               (error == ERROR_SUCCESS ? "" : " (" + error_text(error) + ")"));
    return;
  }
  _notifications.emplace_back(title, message);
}

void Win32TrayController::show_menu(std::optional<POINT> anchor) {
  if (_menu_open) {
    return;
  }
  _menu->refresh_marks();
  POINT at{};
  if (anchor) {
    at = *anchor;
  } else {
    GetCursorPos(&at);
  }
  // The menu closes on a click elsewhere only while its owner is the foreground window.
  SetForegroundWindow(_window);
  _menu_open = true;
  const UINT chosen = static_cast<UINT>(
      TrackPopupMenu(_menu->handle(), TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, at.x, at.y, 0,
                     _window, nullptr));
  _menu_open = false;
  PostMessageW(_window, WM_NULL, 0, 0);
  // A rebuild asked for while the menu was open runs now; the menu that was shown stays alive
  // for the chosen item.
  std::unique_ptr<Win32Menu> shown;
  if (_rebuild_pending) {
    try {
      shown = _replace_menu();
    } catch (const std::exception& e) {
      print_line("Tray icon: " + exception_text(e));  // the old menu stays
    }
  }
  if (chosen != 0) {
    (shown ? *shown : *_menu).run(chosen);
  }
}

void Win32TrayController::activate_default() {
  _menu->run_default();
}

void Win32TrayIconHandle::set_image(const RgbaImage& image) {
  post([image](Win32TrayController& c) { c.set_image(image); });
}

void Win32TrayIconHandle::set_title(const std::string& title) {
  post([title](Win32TrayController& c) { c.set_title(title); });
}

void Win32TrayIconHandle::update_menu() {
  post([](Win32TrayController& c) { c.rebuild_menu(); });
}

void Win32TrayIconHandle::notify(const std::string& title, const std::string& message) {
  post([title, message](Win32TrayController& c) { c.notify(title, message); });
}

void Win32TrayIconHandle::stop() {
  post([](Win32TrayController&) { PostQuitMessage(0); });
}

void Win32TrayIconHandle::open_weather_prompt(std::shared_ptr<WeatherPromptLogic> prompt) {
  open_win32_weather_prompt(std::move(prompt));
}

void Win32TrayHost::run(const TrayIconSetup& setup,
                        const std::function<void(std::shared_ptr<TrayIcon>)>& created) {
  auto calls = std::make_shared<Win32CallQueue>();
  Win32TrayController controller(setup, calls);
  created(std::make_shared<Win32TrayIconHandle>(calls, controller.window()));
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  calls->close();
}

}  // namespace pelorin
