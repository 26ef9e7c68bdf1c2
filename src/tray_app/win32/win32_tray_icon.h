#pragma once

#include <windows.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tray_app/tray_icon.h"
#include "tray_app/win32/win32_icon.h"
#include "tray_app/win32/win32_menu.h"

namespace pelorin {

class Win32TrayController;

// Calls handed to the icon's thread; each post wakes the icon's window. After close() posts
// are refused.
class Win32CallQueue {
 public:
  using Call = std::function<void(Win32TrayController&)>;

  bool post(HWND window, Call call);
  std::deque<Call> take();
  void close();

 private:
  std::mutex _mutex;
  std::deque<Call> _calls;
  bool _closed = false;
};

// The notification-area icon on its own thread: a hidden top-level window (so that it hears
// when the taskbar is created again) owns the icon, the popup menu rendered from the producer,
// balloons and clicks. Its methods run on that thread only.
class Win32TrayController {
 public:
  static constexpr UINT ICON_MESSAGE = WM_APP + 1;  // mouse events on the icon
  static constexpr UINT CALL_MESSAGE = WM_APP + 2;  // queued calls to run
  static constexpr UINT ICON_ID = 1;

  Win32TrayController(const TrayIconSetup& setup, std::shared_ptr<Win32CallQueue> calls);
  ~Win32TrayController();
  Win32TrayController(const Win32TrayController&) = delete;
  Win32TrayController& operator=(const Win32TrayController&) = delete;

  HWND window() const { return _window; }
  void set_image(const RgbaImage& image);
  void set_title(const std::string& title);
  // Rebuilds the menu from the producer; while the menu is open, once it has closed.
  void rebuild_menu();
  void notify(const std::string& title, const std::string& message);
  // Opens the menu at the anchor (the pointer when none is given) and runs the chosen item.
  void show_menu(std::optional<POINT> anchor = std::nullopt);
  void activate_default();

  bool icon_added() const { return _added; }
  // True when the shell took NOTIFYICON_VERSION_4 and sends its events in that form.
  bool icon_version4() const { return _version4; }
  int icon_adds() const { return _adds; }
  int menu_builds() const { return _builds; }
  bool menu_open() const { return _menu_open; }
  const Win32Menu& menu() const { return *_menu; }
  const std::wstring& tooltip() const { return _tooltip; }
  // Balloons the shell took, as (title, message).
  const std::vector<std::pair<std::string, std::string>>& shown_notifications() const {
    return _notifications;
  }

 private:
  static LRESULT CALLBACK _window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT _handle(UINT message, WPARAM wparam, LPARAM lparam);
  NOTIFYICONDATAW _icon_data(UINT flags) const;
  // One event of the icon's callback message; `anchor` holds the icon's point in version 4.
  void _icon_event(UINT event, WPARAM anchor);
  void _add_icon();
  void _run_calls();
  // Builds a new menu from the producer and returns the one it replaces.
  std::unique_ptr<Win32Menu> _replace_menu();

  std::function<std::vector<MenuItem>()> _producer;
  std::shared_ptr<Win32CallQueue> _calls;
  UINT _taskbar_created = 0;
  HWND _window = nullptr;
  Win32Icon _icon;
  std::wstring _tooltip;
  std::unique_ptr<Win32Menu> _menu;
  bool _added = false;
  bool _version4 = false;
  int _adds = 0;
  int _builds = 0;
  bool _menu_open = false;
  bool _rebuild_pending = false;
  std::vector<std::pair<std::string, std::string>> _notifications;
};

// The TrayIcon the application holds: every call is queued to the icon's thread, and calls
// after the icon's loop has ended do nothing.
class Win32TrayIconHandle : public TrayIcon {
 public:
  Win32TrayIconHandle(std::shared_ptr<Win32CallQueue> calls, HWND window)
      : _calls(std::move(calls)), _window(window) {}
  void set_image(const RgbaImage& image) override;
  void set_title(const std::string& title) override;
  void update_menu() override;
  void notify(const std::string& title, const std::string& message) override;
  void stop() override;
  // Opens the window on a thread of its own; throws when it cannot be opened.
  void open_weather_prompt(std::shared_ptr<WeatherPromptLogic> prompt) override;

  // Runs a call on the icon's thread; false once the loop has ended.
  bool post(Win32CallQueue::Call call) { return _calls->post(_window, std::move(call)); }
  HWND window() const { return _window; }

 private:
  std::shared_ptr<Win32CallQueue> _calls;
  HWND _window;
};

// Runs the icon and its message loop on the calling thread until stop().
class Win32TrayHost : public TrayHost {
 public:
  void run(const TrayIconSetup& setup,
           const std::function<void(std::shared_ptr<TrayIcon>)>& created) override;
};

// Copies text into a fixed field of `size` characters with its terminator, cut to fit without
// splitting a surrogate pair.
void copy_to_field(wchar_t* field, std::size_t size, const std::wstring& text);

}  // namespace pelorin
