/*
 * Shows the weather location window on a thread of its own and ties its controls to the prompt
 * logic. The opening call waits until the window has been made or has failed, then returns while
 * that thread runs the message loop. Buttons and keys pass the entry text or the selected row to
 * the logic, and a repeating timer asks it for a search answer; after each step the status, button
 * and list are brought in line with the logic's state. Destroying the window ends the loop and
 * with it the thread.
 */
#include "tray_app/win32/win32_weather_prompt.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/exception_kind.h"
#include "common/line_printer.h"
#include "common/named_thread.h"
#include "common/one_shot.h"
#include "platform/wide_text.h"

namespace pelorin {
namespace {

using platform::windows::error_text;
using platform::windows::narrow;
using platform::windows::widen;

constexpr const wchar_t* PROMPT_CLASS = L"PelorinWeatherPrompt";
// Without WS_VISIBLE the window stays hidden until run() shows it. The same styles go to
// AdjustWindowRectEx, which must know them to add the right frame to the minimum width.
constexpr DWORD PROMPT_STYLE =
    WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
constexpr DWORD PROMPT_EX_STYLE = WS_EX_TOPMOST | WS_EX_CONTROLPARENT;

constexpr int WINDOW_WIDTH_PX = 460;
constexpr int WINDOW_HEIGHT_PX = 300;
constexpr int MARGIN_X_PX = 16;
constexpr int MARGIN_Y_PX = 12;
constexpr int GAP_ABOVE_ENTRY_PX = 8;
constexpr int GAP_BELOW_ENTRY_PX = 12;
constexpr int GAP_BELOW_STATUS_PX = 6;
constexpr int GAP_ABOVE_BUTTONS_PX = 8;
constexpr int BUTTON_GAP_PX = 8;
constexpr int BUTTON_TEXT_PADDING_PX = 6;
// These counts are in average characters of the prompt's font, not pixels; for the buttons they
// are least widths that a longer text may exceed.
constexpr int ENTRY_CHARS = 48;
constexpr int USE_CHARS = 16;
constexpr int LOOKUP_CHARS = 10;
constexpr int CANCEL_CHARS = 10;
constexpr int LIST_ROWS = 6;
// Edits and buttons are 14 dialog units high, 8 units being one line of the font.
constexpr int CONTROL_HEIGHT_UNITS = 14;

// The manifest makes the process DPI aware, so Windows no longer stretches the window: its size,
// given at 96 DPI, grows with the system's DPI as the message font does.
int at_system_dpi(int px) {
  // At 144 DPI, 460 becomes 460 * 144 / 96 = 690. Without a screen context the size is left as it
  // is.
  HDC screen = GetDC(nullptr);
  const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSY) : 96;
  if (screen) {
    ReleaseDC(nullptr, screen);
  }
  return MulDiv(px, dpi > 0 ? dpi : 96, 96);
}

// The poll timer repeats for as long as the window lives; the focus timer is stopped at its first
// tick.
constexpr UINT_PTR POLL_TIMER = 1;
constexpr UINT_PTR FOCUS_TIMER = 2;

// The message font of the desktop, or the stock GUI font when that cannot be made.
class PromptFont {
 public:
  PromptFont() {
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)) {
      _owned = CreateFontIndirectW(&metrics.lfMessageFont);
    }
  }
  ~PromptFont() {
    if (_owned) {
      DeleteObject(_owned);
    }
  }
  PromptFont(const PromptFont&) = delete;
  PromptFont& operator=(const PromptFont&) = delete;

  HFONT get() const {
    // The stock font belongs to the system, so it is kept out of _owned and the destructor does
    // not delete it.
    return _owned ? _owned : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
  }

 private:
  HFONT _owned = nullptr;
};

// Average character width and line height of a font, measured the way dialog units are.
struct FontMeasure {
  // These values stand when the font cannot be measured; each is replaced on its own when its
  // measurement succeeds.
  int char_width = 6;
  int line_height = 13;
};

// A screen device context with a font selected, for measuring text. The previous font is put back
// before the context is released, so the measured font is not left selected in it. get() is null
// when no context could be had.
class ScreenDc {
 public:
  explicit ScreenDc(HFONT font) : _dc(GetDC(nullptr)) {
    if (_dc) {
      _previous = SelectObject(_dc, font);
    }
  }
  ~ScreenDc() {
    if (_dc) {
      SelectObject(_dc, _previous);
      ReleaseDC(nullptr, _dc);
    }
  }
  ScreenDc(const ScreenDc&) = delete;
  ScreenDc& operator=(const ScreenDc&) = delete;

  HDC get() const { return _dc; }

 private:
  HDC _dc;
  HGDIOBJ _previous = nullptr;
};

FontMeasure measure_font(HFONT font) {
  FontMeasure measure;
  ScreenDc dc(font);
  if (!dc.get()) {
    return measure;
  }
  static constexpr wchar_t SAMPLE[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  SIZE size{};
  TEXTMETRICW metrics{};
  if (GetTextExtentPoint32W(dc.get(), SAMPLE, 52, &size) && size.cx > 0) {
    // The sample has 52 letters; dividing by 26, adding one and halving rounds the average. A
    // width of 338 gives 13, then 14 / 2 = 7, for an average of 6.5.
    measure.char_width = (size.cx / 26 + 1) / 2;
  }
  if (GetTextMetricsW(dc.get(), &metrics) && metrics.tmHeight > 0) {
    measure.line_height = metrics.tmHeight;
  }
  return measure;
}

int text_width(HFONT font, const std::wstring& text) {
  ScreenDc dc(font);
  SIZE size{};
  if (!dc.get() ||
      !GetTextExtentPoint32W(dc.get(), text.c_str(), static_cast<int>(text.size()), &size)) {
    // With a zero width, _button_width() falls back on its character count.
    return 0;
  }
  return size.cx;
}

std::wstring window_text(HWND window) {
  const int length = GetWindowTextLengthW(window);
  if (length <= 0) {
    return {};
  }
  // One character more than the length, since GetWindowTextW counts the terminator in the buffer
  // size. The text is then cut to what was copied: "Oslo" takes a buffer of 5 and ends with length
  // 4.
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const int copied = GetWindowTextW(window, text.data(), static_cast<int>(text.size()));
  text.resize(static_cast<std::size_t>(std::max(copied, 0)));
  return text;
}

void register_prompt_class(WNDPROC proc) {
  static std::once_flag once;  // one class per process, for every prompt thread
  std::call_once(once, [proc] {
    WNDCLASSEXW cls{};
    cls.cbSize = sizeof cls;
    cls.lpfnWndProc = proc;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    // A window class takes a system colour in place of a brush as the colour's index plus one.
    cls.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    cls.lpszClassName = PROMPT_CLASS;
    RegisterClassExW(&cls);  // a failure shows as the window failing to be made
  });
}

// One open window: its controls and the logic behind them, all on the window's own thread.
class PromptWindow {
 public:
  explicit PromptWindow(std::shared_ptr<WeatherPromptLogic> logic)
      : _logic(std::move(logic)), _measure(measure_font(_font.get())) {}
  PromptWindow(const PromptWindow&) = delete;
  PromptWindow& operator=(const PromptWindow&) = delete;
  // Matters when create() throws after the window was made. After a normal close _window is
  // already null, so nothing is destroyed twice.
  ~PromptWindow() {
    if (_window) {
      DestroyWindow(_window);
    }
  }

  // Makes the window and its controls, hidden; throws with the reason.
  HWND create();
  // Shows the window and runs its messages until it is destroyed.
  void run();

 private:
  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT _handle(UINT message, WPARAM wparam, LPARAM lparam);

  HWND _add_control(const wchar_t* cls, const std::wstring& text, DWORD style, DWORD ex_style,
                    int id);
  int _button_width(HWND button, int chars) const;
  int _control_height() const;
  void _layout(int client_width, int client_height);
  void _limit_size(MINMAXINFO& info) const;
  bool _handle_key(const MSG& msg);
  void _on_command(int id, int code);

  void _search();
  void _poll();
  void _use_selected();
  void _focus();
  void _show_state();
  void _close();
  std::string _entry_text() const { return narrow(window_text(_entry)); }

  std::shared_ptr<WeatherPromptLogic> _logic;
  // Declared before _measure because the constructor measures this font and members are
  // initialised in declaration order. It is deleted only after the destructor's body has destroyed
  // the window, so no control is left using it.
  PromptFont _font;
  FontMeasure _measure;
  // Set by window_proc at WM_NCCREATE, before CreateWindowExW returns, and null again from
  // WM_NCDESTROY on. A null value tells the loop and _close() that the window is gone.
  HWND _window = nullptr;
  HWND _label = nullptr;
  HWND _entry = nullptr;
  HWND _status = nullptr;
  HWND _list = nullptr;
  HWND _use = nullptr;
  HWND _lookup = nullptr;
  HWND _cancel = nullptr;
  // Measured once in create(), after the controls have received their font; _layout() and
  // _limit_size() only read them.
  int _use_width = 0;
  int _lookup_width = 0;
  int _cancel_width = 0;
  int _min_list_height = 0;
  int _min_outer_width = 0;
};

HWND PromptWindow::create() {
  register_prompt_class(&PromptWindow::window_proc);
  const int window_width = at_system_dpi(WINDOW_WIDTH_PX);
  const int window_height = at_system_dpi(WINDOW_HEIGHT_PX);
  // Starts as the window's own size, so if the work area cannot be read the window lands at 0, 0.
  // With a work area of 1920 by 1040 and a window of 460 by 300 it opens at x = 730, y = 370. The
  // lower bound of 0 keeps the title bar reachable on a smaller screen.
  RECT work{0, 0, window_width, window_height};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  const int x =
      static_cast<int>(work.left + std::max<LONG>(0, (work.right - work.left - window_width) / 2));
  const int y =
      static_cast<int>(work.top + std::max<LONG>(0, (work.bottom - work.top - window_height) / 2));
  // The last argument hands this object to window_proc, which finds it in the creation data.
  HWND window = CreateWindowExW(PROMPT_EX_STYLE, PROMPT_CLASS, widen(PROMPT_TITLE).c_str(),
                                PROMPT_STYLE, x, y, window_width, window_height, nullptr, nullptr,
                                GetModuleHandleW(nullptr), this);
  if (!window) {
    throw std::runtime_error("the window could not be made: " + error_text(GetLastError()));
  }
  // _window was set while the window was being made; the destructor removes it on a failure.
  const DWORD label_style = WS_CHILD | WS_VISIBLE | SS_LEFTNOWORDWRAP | SS_NOPREFIX;
  _label = _add_control(L"STATIC", widen(PROMPT_LABEL), label_style, 0, PROMPT_LABEL_ID);
  // Tab follows the order in which the controls are made: entry, list, then the three buttons.
  // Changing the order of these calls changes the navigation.
  _entry = _add_control(L"EDIT", widen(_logic->initial_city()),
                        WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_LEFT | ES_AUTOHSCROLL,
                        WS_EX_CLIENTEDGE, PROMPT_ENTRY_ID);
  _status = _add_control(L"STATIC", widen(_logic->status()), label_style | SS_ENDELLIPSIS, 0,
                         PROMPT_STATUS_ID);
  // LBS_NOTIFY is what makes the list report a changed selection. There is no LBS_SORT, so a row's
  // index stays its index in the logic's locations.
  _list = _add_control(
      L"LISTBOX", L"",
      WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT,
      WS_EX_CLIENTEDGE, PROMPT_LIST_ID);
  const DWORD button_style = WS_CHILD | WS_VISIBLE | WS_TABSTOP;
  _use =
      _add_control(L"BUTTON", L"Use selected city", button_style | BS_PUSHBUTTON, 0, PROMPT_USE_ID);
  // Drawn as the default button, since Return looks up.
  _lookup =
      _add_control(L"BUTTON", L"Look up", button_style | BS_DEFPUSHBUTTON, 0, PROMPT_LOOKUP_ID);
  _cancel = _add_control(L"BUTTON", L"Cancel", button_style | BS_PUSHBUTTON, 0, PROMPT_CANCEL_ID);

  _use_width = _button_width(_use, USE_CHARS);
  _lookup_width = _button_width(_lookup, LOOKUP_CHARS);
  _cancel_width = _button_width(_cancel, CANCEL_CHARS);
  const LRESULT row_height = SendMessageW(_list, LB_GETITEMHEIGHT, 0, 0);
  // Six rows plus the upper and lower edge: with rows of 15 pixels and edges of 2, that is 6 * 15
  // + 4 = 94.
  _min_list_height =
      LIST_ROWS * static_cast<int>(row_height > 0 ? row_height : _measure.line_height) +
      2 * GetSystemMetrics(SM_CYEDGE);
  const int buttons = _use_width + _lookup_width + _cancel_width + 2 * BUTTON_GAP_PX;
  // With characters 6 pixels wide the entry asks for 48 * 6 = 288, below the 428 that a window of
  // 460 leaves between its margins. If the buttons need less, the least client width is 288 + 32 =
  // 320, before the frame is added.
  const int entry = std::min(ENTRY_CHARS * _measure.char_width, window_width - 2 * MARGIN_X_PX);
  RECT frame{0, 0, std::max(buttons, entry) + 2 * MARGIN_X_PX, window_height};
  AdjustWindowRectEx(&frame, PROMPT_STYLE, FALSE, PROMPT_EX_STYLE);
  // Capped at the opening width, so the window does not start out narrower than its own minimum.
  _min_outer_width = std::min<int>(frame.right - frame.left, window_width);

  RECT client{};
  GetClientRect(_window, &client);
  // Earlier size messages were ignored while controls were missing, so the first placement happens
  // here.
  _layout(client.right, client.bottom);
  SetTimer(_window, POLL_TIMER, PROMPT_POLL_MILLISECONDS, nullptr);
  // Timer messages are delivered by the loop in run(), so the focus is taken only once the window
  // has been shown.
  SetTimer(_window, FOCUS_TIMER, PROMPT_POLL_MILLISECONDS, nullptr);
  return _window;
}

void PromptWindow::run() {
  ShowWindow(_window, SW_SHOWNORMAL);
  UpdateWindow(_window);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    // Must come before IsDialogMessageW, which would handle Return and Escape in its own way.
    // _window is tested because a handled message may have destroyed the window, with WM_QUIT
    // still waiting in the queue.
    if (_window && _handle_key(msg)) {
      continue;
    }
    if (_window && IsDialogMessageW(_window, &msg)) {
      continue;  // Tab and arrow navigation between the controls
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

HWND PromptWindow::_add_control(const wchar_t* cls, const std::wstring& text, DWORD style,
                                DWORD ex_style, int id) {
  // For a child window the menu argument carries the control's id, which comes back in WM_COMMAND.
  // The size is zero until _layout() places the control.
  HWND control = CreateWindowExW(ex_style, cls, text.c_str(), style, 0, 0, 0, 0, _window,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                 GetModuleHandleW(nullptr), nullptr);
  if (!control) {
    throw std::runtime_error("the " + narrow(cls) +
                             " control could not be made: " + error_text(GetLastError()));
  }
  SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(_font.get()), FALSE);
  return control;
}

int PromptWindow::_button_width(HWND button, int chars) const {
  // At least as wide as its text needs, should the font's letters run wider than average.
  return std::max(chars * _measure.char_width,
                  text_width(_font.get(), window_text(button)) + 2 * BUTTON_TEXT_PADDING_PX);
}

int PromptWindow::_control_height() const {
  // With a line height of 13 this is 14 * 13 / 8 = 22.75, rounded to 23 pixels.
  return MulDiv(CONTROL_HEIGHT_UNITS, _measure.line_height, 8);
}

void PromptWindow::_layout(int client_width, int client_height) {
  // _cancel is the last control made, so once it is set the others exist too.
  if (!_cancel) {
    return;  // still being made
  }
  const int left = MARGIN_X_PX;
  const int width = std::max(0, client_width - 2 * MARGIN_X_PX);
  const int line = _measure.line_height;
  const int control = _control_height();
  int y = MARGIN_Y_PX;
  MoveWindow(_label, left, y, width, line, TRUE);
  y += line + GAP_ABOVE_ENTRY_PX;
  MoveWindow(_entry, left, y, width, control, TRUE);
  y += control + GAP_BELOW_ENTRY_PX;
  MoveWindow(_status, left, y, width, line, TRUE);
  y += line + GAP_BELOW_STATUS_PX;
  // The buttons keep to the bottom edge unless that would squeeze the list below its minimum. With
  // a line of 13, controls of 23, a client height of 261 and a least list height of 94, y is 87
  // here; the choice is between 226 and 189, so the buttons sit at 226 and the list gets 131.
  const int buttons_top =
      std::max(client_height - MARGIN_Y_PX - control, y + _min_list_height + GAP_ABOVE_BUTTONS_PX);
  MoveWindow(_list, left, y, width, buttons_top - GAP_ABOVE_BUTTONS_PX - y, TRUE);
  // Placed from the right edge leftwards, so Cancel comes first here though it is last on screen.
  // In a client width of 444, a Cancel button of 60 starts at 368 and the next one ends at 360.
  int x = client_width - MARGIN_X_PX;
  for (auto [button, button_width] :
       {std::pair{_cancel, _cancel_width}, std::pair{_lookup, _lookup_width},
        std::pair{_use, _use_width}}) {
    x -= button_width;
    MoveWindow(button, x, buttons_top, button_width, control, TRUE);
    x -= BUTTON_GAP_PX;
  }
}

void PromptWindow::_limit_size(MINMAXINFO& info) const {
  // The system's own minimum width still holds when it is the larger one.
  info.ptMinTrackSize.x = std::max<LONG>(info.ptMinTrackSize.x, _min_outer_width);
  info.ptMinTrackSize.y = WINDOW_HEIGHT_PX;
  info.ptMaxTrackSize.y = WINDOW_HEIGHT_PX;
  info.ptMaxSize.y = WINDOW_HEIGHT_PX;
}

bool PromptWindow::_handle_key(const MSG& msg) {
  // The thread's queue can carry messages for other windows; their keys are left alone.
  if (msg.hwnd != _window && !IsChild(_window, msg.hwnd)) {
    return false;
  }
  // Return looks up whichever control has the focus, even another button.
  if (msg.message == WM_KEYDOWN && msg.wParam == VK_RETURN) {
    _search();
    return true;
  }
  if (msg.message == WM_KEYDOWN && msg.wParam == VK_ESCAPE) {
    _close();
    return true;
  }
  // Their key-down already acted; the controls would only beep at them.
  return msg.message == WM_CHAR && (msg.wParam == L'\r' || msg.wParam == 0x1B);
}

void PromptWindow::_on_command(int id, int code) {
  switch (id) {
    case PROMPT_LOOKUP_ID:
      if (code == BN_CLICKED) {
        _search();
      }
      break;
    case PROMPT_USE_ID:
      if (code == BN_CLICKED) {
        _use_selected();
      }
      break;
    case PROMPT_CANCEL_ID:
    case IDCANCEL:
      _close();
      break;
    case PROMPT_LIST_ID:
      if (code == LBN_SELCHANGE) {
        const LRESULT row = SendMessageW(_list, LB_GETCURSEL, 0, 0);
        // LB_ERR means that no row is selected, which the logic takes as an empty value.
        _logic->select_row(row == LB_ERR ? std::nullopt
                                         : std::optional<int>(static_cast<int>(row)));
      }
      break;
    default:
      break;
  }
}

void PromptWindow::_search() {
  // Return gets here even while the button is disabled, so a second search is held off by the
  // logic and not by the button.
  _logic->search(_entry_text());
  _show_state();
}

void PromptWindow::_poll() {
  // Without a new answer the list is left untouched, so the timer does not disturb the user's
  // selection.
  if (!_logic->poll(_entry_text())) {
    return;
  }
  SendMessageW(_list, LB_RESETCONTENT, 0, 0);
  for (const Location& location : _logic->locations()) {
    // The temporary wide string lives until SendMessageW returns, by which time the list has its
    // own copy.
    SendMessageW(_list, LB_ADDSTRING, 0,
                 reinterpret_cast<LPARAM>(widen(WeatherPromptLogic::row_text(location)).c_str()));
  }
  if (const std::optional<int> row = _logic->selected_row()) {
    SendMessageW(_list, LB_SETCURSEL, static_cast<WPARAM>(*row), 0);
  }
  _show_state();
}

void PromptWindow::_use_selected() {
  const LRESULT row = SendMessageW(_list, LB_GETCURSEL, 0, 0);
  // Read from the list again because emptying it sends no selection change, so the logic could
  // still hold an earlier row. This has to come before select_location(), which takes no row
  // itself.
  _logic->select_row(row == LB_ERR ? std::nullopt : std::optional<int>(static_cast<int>(row)));
  if (_logic->select_location()) {
    _close();
    return;
  }
  _show_state();
}

void PromptWindow::_focus() {
  SetWindowPos(_window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
  BringWindowToTop(_window);
  SetForegroundWindow(_window);
  SetFocus(_entry);
  // Selects the whole text, so that typing replaces the suggested city.
  SendMessageW(_entry, EM_SETSEL, 0, -1);
}

void PromptWindow::_show_state() {
  SetWindowTextW(_status, widen(_logic->status()).c_str());
  const bool enabled = _logic->lookup_enabled();
  if (!enabled && GetFocus() == _lookup) {
    SetFocus(_entry);  // a disabled button would leave the keyboard with nowhere to go
  }
  EnableWindow(_lookup, enabled ? TRUE : FALSE);
  // While a search runs the old rows are removed, so none of them can be picked. _poll() fills the
  // list before it calls _show_state(), so its rows remain only if the look-up is enabled by then.
  if (!enabled) {
    SendMessageW(_list, LB_RESETCONTENT, 0, 0);
  }
}

void PromptWindow::_close() {
  if (_window) {
    // WM_DESTROY and WM_NCDESTROY are handled inside this call, so _window is null when it
    // returns. Callers must not touch the controls afterwards, which is why _use_selected()
    // returns at once.
    DestroyWindow(_window);
  }
}

LRESULT CALLBACK PromptWindow::window_proc(HWND window, UINT message, WPARAM wparam,
                                           LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* self =
        static_cast<PromptWindow*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    self->_window = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<PromptWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  // Some messages arrive before WM_NCCREATE, when no object is attached yet; they get the default
  // handling.
  if (!self) {
    return DefWindowProcW(window, message, wparam, lparam);
  }
  if (message == WM_NCDESTROY) {
    // This is the window's last message: detaching the object here keeps the destructor and the
    // loop from using a dead handle.
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    self->_window = nullptr;
    return DefWindowProcW(window, message, wparam, lparam);
  }
  try {
    return self->_handle(message, wparam, lparam);
  } catch (const std::exception& e) {
    // Nothing may unwind through the system's frames; the user sees what went wrong.
    if (self->_status) {
      SetWindowTextW(self->_status, widen(e.what()).c_str());
    }
    return 0;
  }
}

LRESULT PromptWindow::_handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_COMMAND:
      _on_command(LOWORD(wparam), HIWORD(wparam));
      return 0;
    case WM_TIMER:
      if (wparam == FOCUS_TIMER) {
        KillTimer(_window, FOCUS_TIMER);
        _focus();
      } else if (wparam == POLL_TIMER) {
        _poll();
      }
      return 0;
    case WM_SIZE:
      _layout(LOWORD(lparam), HIWORD(lparam));
      return 0;
    case WM_GETMINMAXINFO:
      _limit_size(*reinterpret_cast<MINMAXINFO*>(lparam));
      return 0;
    case WM_CLOSE:
      _close();
      return 0;
    case WM_DESTROY:
      KillTimer(_window, POLL_TIMER);
      KillTimer(_window, FOCUS_TIMER);
      PostQuitMessage(0);  // the thread has this one window only
      return 0;
    default:
      return DefWindowProcW(_window, message, wparam, lparam);
  }
}

// Runs the window on this thread; the opening caller gets the window once it exists, or why it
// could not be made.
void run_prompt(const std::shared_ptr<WeatherPromptLogic>& logic,
                const std::shared_ptr<OneShot<HWND>>& opening) {
  try {
    PromptWindow window(logic);
    opening->set_value(window.create());
    window.run();
  } catch (...) {
    // Until create() succeeds the caller is waiting and receives the error. Once the window has
    // been handed over nobody waits on the slot any more, so a later failure is printed.
    if (!opening->set_exception(std::current_exception())) {
      print_line("Weather location window failed: " + current_exception_text());
    }
  }
}

}  // namespace

HWND open_win32_weather_prompt(std::shared_ptr<WeatherPromptLogic> logic) {
  if (!logic) {
    throw std::runtime_error("no prompt state was given");
  }
  auto opening = std::make_shared<OneShot<HWND>>();
  // The thread is detached and outlives this call, so it holds its own shared references to the
  // logic and the slot.
  start_named_thread("WeatherLocationPrompt", [logic = std::move(logic), opening] {
    run_prompt(logic, opening);
  }).detach();
  // Blocks the calling thread while the window is being made, but not while it is open.
  opening->wait();
  return opening->take();
}

}  // namespace pelorin
