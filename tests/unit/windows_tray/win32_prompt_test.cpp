/*
 * Drives the real weather location window from outside, with posted keys, clicks and window
 * messages, and reads its controls back. Each window runs on a thread of its own and takes its
 * answers from a FakeLocations, which can hold a search until the test releases it. Since the
 * window works on other threads, tests poll with eventually() before they check a result. The
 * fixture records each window and service it hands out, and its TearDown releases held searches,
 * closes the windows and waits for both to end. Under Wine, a global environment changes a
 * registry setting for the run.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tray_app/weather_prompt_logic.h"
#include "tray_app/win32/win32_weather_prompt.h"
#include "unit/windows/wine_check.h"

namespace pelorin {
namespace {

// The limit for one eventually() call. It is reached only when a check keeps failing, so a
// generous value costs a passing test nothing.
constexpr DWORD WAIT_MILLISECONDS = 5000;
constexpr DWORD WAIT_STEP_MILLISECONDS = 20;

// The weather sampler as the window meets it: the test sets the answer, and a blocked search
// waits until it is released.
class FakeLocations : public WeatherLocations {
 public:
  std::vector<Location> find_locations(const std::string& city) override {
    std::unique_lock lock(_mutex);
    // Recorded before the wait, so that a test can see that a held search has begun.
    _searched.push_back(city);
    // Waiting gives up the mutex, so the test can still call release(), searched() and the setters
    // while a search is held.
    _changed.wait(lock, [this] { return !_blocked; });
    // Counted before the throw, so that a failed search is also finished for all_finished().
    ++_finished;
    if (!_error.empty()) {
      throw std::runtime_error(_error);
    }
    // Read after the wait: an answer set while the search was held is the one it returns. An error
    // set by fail() takes precedence over results.
    return _results;
  }

  void set_location(const Location& location) override {
    std::lock_guard lock(_mutex);
    _applied.push_back(location);
  }

  // The answer stays in place for later searches until it is replaced; each search returns a copy.
  void answer(std::vector<Location> results) {
    std::lock_guard lock(_mutex);
    _results = std::move(results);
  }
  // The error also stays in place, so each later search throws it until an empty string is set.
  void fail(std::string error) {
    std::lock_guard lock(_mutex);
    _error = std::move(error);
  }
  // Holds searches that start after this call. A test has to call it before it triggers the search
  // it wants to catch midway.
  void block() {
    std::lock_guard lock(_mutex);
    _blocked = true;
  }
  void release() {
    {
      std::lock_guard lock(_mutex);
      _blocked = false;
    }
    // Wakes all waiting searches, as more than one may be held. The lock is given up first, so
    // that they can take it at once.
    _changed.notify_all();
  }

  std::vector<std::string> searched() const {
    std::lock_guard lock(_mutex);
    return _searched;
  }
  // Also true when no search was started. One held search is enough to make it false, so release()
  // has to come before waiting on this.
  bool all_finished() const {
    std::lock_guard lock(_mutex);
    return _finished == _searched.size();
  }
  std::vector<Location> applied() const {
    std::lock_guard lock(_mutex);
    return _applied;
  }

 private:
  // Mutable so that the const readers can lock it. It guards all the fields below, which the test
  // and the searching threads share.
  mutable std::mutex _mutex;
  std::condition_variable _changed;
  bool _blocked = false;
  std::vector<Location> _results;
  std::string _error;
  std::vector<std::string> _searched;
  // Searches that got past the wait. It cannot exceed the size of _searched, because each search
  // adds its city there first.
  std::size_t _finished = 0;
  std::vector<Location> _applied;
};

// Balloons the window asks for, as (title, message).
struct Notes {
  // Guards shown, since a window's thread may add a note while the test reads.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> shown;
};

const std::vector<Location> BERLINS{
    {"Berlin, Land Berlin, Germany", 52.5, 13.4},
    {"Berlin, New Hampshire, United States", 44.46867, -71.18508},
    {"Berlin, Wisconsin, United States", 43.96804, -88.94345},
};
// The rows show BERLINS in the same order with coordinates at three decimals: 44.46867 becomes
// 44.469 and 52.5 becomes 52.500. A row's index is therefore also the index into BERLINS.
const std::vector<std::wstring> BERLIN_ROWS{
    L"Berlin, Land Berlin, Germany (52.500, 13.400)",
    L"Berlin, New Hampshire, United States (44.469, -71.185)",
    L"Berlin, Wisconsin, United States (43.968, -88.943)",
};
const std::wstring FOUND_THREE = L"Found 3 match(es). Select the correct location.";

// Runs the check at least once and then about every 20 ms. A timeout is returned as false and not
// reported here, so callers wrap the call in EXPECT_TRUE or ASSERT_TRUE.
bool eventually(const std::function<bool()>& check) {
  const ULONGLONG deadline = GetTickCount64() + WAIT_MILLISECONDS;
  while (!check()) {
    if (GetTickCount64() > deadline) {
      return false;
    }
    Sleep(WAIT_STEP_MILLISECONDS);
  }
  return true;
}

std::wstring text_of(HWND window) {
  const int length = GetWindowTextLengthW(window);
  // One more character than the length, for the terminator: "Berlin" needs 7. The resize then
  // keeps what was really copied, since the reported length may be larger than the text.
  std::wstring text(static_cast<std::size_t>(std::max(length, 0)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(), length + 1)));
  return text;
}

std::wstring class_of(HWND window) {
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  return name;
}

std::vector<std::wstring> rows_of(HWND list) {
  std::vector<std::wstring> rows;
  const LRESULT count = SendMessageW(list, LB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < count; ++i) {
    const LRESULT length = SendMessageW(list, LB_GETTEXTLEN, static_cast<WPARAM>(i), 0);
    // LB_GETTEXT also writes a terminator, which LB_GETTEXTLEN does not count; the resize below
    // cuts it off again.
    std::wstring row(static_cast<std::size_t>(length) + 1, L'\0');
    SendMessageW(list, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(row.data()));
    row.resize(static_cast<std::size_t>(length));
    rows.push_back(row);
  }
  return rows;
}

// The keyboard focus of the thread that owns the window.
HWND focus_of(HWND window) {
  GUITHREADINFO info{};
  // GetGUIThreadInfo fails unless the structure's size is filled in first.
  info.cbSize = sizeof info;
  // GetFocus would tell only about the calling thread, and the window belongs to another one.
  if (!GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &info)) {
    return nullptr;
  }
  return info.hwndFocus;
}

// Start and end as positions in UTF-16 units, the end not included. Equal values mean a bare
// caret. Passing pointers avoids the message's return value, which has just 16 bits for each
// position.
std::pair<DWORD, DWORD> selection_of(HWND entry) {
  DWORD start = 0;
  DWORD end = 0;
  SendMessageW(entry, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
  return {start, end};
}

// A control's rectangle in its window's client coordinates.
RECT place_of(HWND window, int id) {
  RECT rect{};
  GetWindowRect(GetDlgItem(window, id), &rect);
  // A RECT is laid out as two points, top left and bottom right, hence the cast and the count of
  // 2.
  MapWindowPoints(HWND_DESKTOP, window, reinterpret_cast<POINT*>(&rect), 2);
  return rect;
}

// Client coordinates start at 0, so right and bottom are the width and height inside the frame.
RECT client_of(HWND window) {
  RECT rect{};
  GetClientRect(window, &rect);
  return rect;
}

// Includes the frame and title bar, unlike client_of().
SIZE outer_size_of(HWND window) {
  RECT rect{};
  GetWindowRect(window, &rect);
  return {rect.right - rect.left, rect.bottom - rect.top};
}

// A key as the keyboard delivers it to the focused control: down, character, up.
void press(HWND control, WPARAM key) {
  const UINT scan = MapVirtualKeyW(static_cast<UINT>(key), MAPVK_VK_TO_VSC);
  // Bits 0 to 15 hold the repeat count, here 1, and the scan code starts at bit 16.
  const LPARAM down = 1 | (static_cast<LPARAM>(scan) << 16);
  PostMessageW(control, WM_KEYDOWN, key, down);
  if (key == VK_RETURN || key == VK_ESCAPE) {
    PostMessageW(control, WM_CHAR, key == VK_RETURN ? L'\r' : 0x1B, down);
  }
  // Bits 30 and 31 say that the key was down before and is now being released.
  PostMessageW(control, WM_KEYUP, key, down | (LPARAM{3} << 30));
}

// Waits until every message posted to the control before now has been handled.
bool drained(HWND entry) {
  PostMessageW(entry, EM_SETSEL, 1, 2);  // a marker behind them in the same queue
  // Works only with at least two characters in the entry, because a selection is cut to the text's
  // length. It also leaves the entry with that selection, so a test cannot check the earlier one
  // afterwards.
  return eventually([&] { return selection_of(entry) == std::pair<DWORD, DWORD>{1, 2}; });
}

void click(HWND window, int id) {
  // Sent and not posted, so the button has notified its window when this returns. Work that the
  // window hands to another thread may still be going on.
  SendMessageW(GetDlgItem(window, id), BM_CLICK, 0, 0);
}

// Gives none when the system lacks GetThreadDescription or the thread cannot be opened, so callers
// can leave out the name check there.
std::optional<std::wstring> thread_name_of(HWND window) {
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  auto get = reinterpret_cast<GetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE,
                             GetWindowThreadProcessId(window, nullptr));
  std::optional<std::wstring> name;
  PWSTR text = nullptr;
  if (get && thread && SUCCEEDED(get(thread, &text)) && text) {
    name = text;
    LocalFree(text);
  }
  if (thread) {
    CloseHandle(thread);
  }
  return name;
}

// Wine makes windows only with a display to put them on.
bool windows_can_be_made() {
  // STATIC is a system class, so the probe needs no class registration, and without WS_VISIBLE it
  // does not appear on screen.
  HWND probe = CreateWindowExW(0, L"STATIC", L"probe", WS_OVERLAPPED, 0, 0, 10, 10, nullptr,
                               nullptr, GetModuleHandleW(nullptr), nullptr);
  if (!probe) {
    return false;
  }
  DestroyWindow(probe);
  return true;
}

// Wine on an X server without a window manager (Xvfb in CI) waits 2 s on every closing window
// for a manager to withdraw it. This program's windows are left unmanaged for the run, through
// Wine's per-program setting, which is removed again afterwards.
class UnmanagedWineWindows : public ::testing::Environment {
 public:
  // Runs once before the tests. Outside Wine it returns at once with all flags false, so neither
  // this nor TearDown touches the registry there.
  void SetUp() override {
    if (!test::running_under_wine()) {
      return;
    }
    wchar_t path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring program(path, length);
    // Wine's AppDefaults keys are named after the program's file name. Without a separator, npos +
    // 1 wraps to 0 and the whole string is kept.
    program = program.substr(program.find_last_of(L"\\/") + 1);
    // Created from the outermost key inwards, so that each flag tells whether that one key is new.
    // Creating the innermost first would make its parents as well, and they would then look as if
    // they had been there before.
    _created_defaults = create(DEFAULTS);
    _program_key = std::wstring(DEFAULTS) + L"\\" + program;
    _created_program = create(_program_key);
    _created_driver = create(_program_key + DRIVER);
    HKEY driver = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, (_program_key + DRIVER).c_str(), 0,
                      KEY_QUERY_VALUE | KEY_SET_VALUE, &driver) != ERROR_SUCCESS) {
      return;
    }
    // A Managed value that already exists is left as it is, and _set_value stays false so that
    // TearDown does not delete it.
    if (RegQueryValueExW(driver, L"Managed", nullptr, nullptr, nullptr, nullptr) ==
        ERROR_FILE_NOT_FOUND) {
      static constexpr wchar_t NO[] = L"N";
      // The size is in bytes and includes the terminator, as REG_SZ data should: two wide
      // characters.
      _set_value = RegSetValueExW(driver, L"Managed", 0, REG_SZ, reinterpret_cast<const BYTE*>(NO),
                                  sizeof NO) == ERROR_SUCCESS;
    }
    RegCloseKey(driver);
  }

  void TearDown() override {
    // Undone from the inside out, because RegDeleteKeyW does not delete a key that has subkeys.
    // Each flag limits this to what SetUp added, so settings that were there before stay.
    if (_set_value) {
      RegDeleteKeyValueW(HKEY_CURRENT_USER, (_program_key + DRIVER).c_str(), L"Managed");
    }
    if (_created_driver) {
      RegDeleteKeyW(HKEY_CURRENT_USER, (_program_key + DRIVER).c_str());
    }
    if (_created_program) {
      RegDeleteKeyW(HKEY_CURRENT_USER, _program_key.c_str());
    }
    if (_created_defaults) {
      RegDeleteKeyW(HKEY_CURRENT_USER, DEFAULTS);
    }
  }

 private:
  static constexpr const wchar_t* DEFAULTS = L"Software\\Wine\\AppDefaults";
  static constexpr const wchar_t* DRIVER = L"\\X11 Driver";

  // True when the key was made here (so that it is removed again).
  static bool create(const std::wstring& name) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, name.c_str(), 0, nullptr, 0, KEY_READ, nullptr, &key,
                        &disposition) != ERROR_SUCCESS) {
      // A failure counts as not created, so TearDown leaves the key alone.
      return false;
    }
    RegCloseKey(key);
    return disposition == REG_CREATED_NEW_KEY;
  }

  // Stays empty until SetUp has found Wine; the flags below guard its use in TearDown.
  std::wstring _program_key;
  bool _created_defaults = false;
  bool _created_program = false;
  bool _created_driver = false;
  bool _set_value = false;
};

// The initializer runs before main, so the environment is registered by the time the tests start.
// GoogleTest takes ownership of the object, so it is not deleted here.
[[maybe_unused]] const auto* const UNMANAGED_WINDOWS =
    ::testing::AddGlobalTestEnvironment(new UnmanagedWineWindows);

class Win32PromptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!windows_can_be_made()) {
      // Skipping in SetUp keeps the test body from running. TearDown still runs, and finds both
      // lists empty.
      GTEST_SKIP() << "no window can be made here (under Wine, DISPLAY must name an X server "
                      "such as Xvfb)";
    }
  }

  void TearDown() override {
    // Has to come first: a search still held by block() would never count as finished in the last
    // loop. This also covers tests that stopped early at a failed ASSERT.
    for (const auto& service : _services) {
      service->release();
    }
    // All windows are told to close before the first wait, so that they close side by side. Those
    // a test has closed already are passed over.
    for (HWND window : _windows) {
      if (IsWindow(window)) {
        PostMessageW(window, WM_CLOSE, 0, 0);
      }
    }
    for (HWND window : _windows) {
      EXPECT_TRUE(eventually([&] { return !IsWindow(window); }));
    }
    // A search can outlast its window, so this keeps it from running on into the next test.
    for (const auto& service : _services) {
      EXPECT_TRUE(eventually([&] { return service->all_finished(); }));
    }
  }

  // The fixture keeps a reference of its own, so TearDown can release and check the service after
  // the test has dropped it.
  std::shared_ptr<FakeLocations> service() {
    _services.push_back(std::make_shared<FakeLocations>());
    return _services.back();
  }

  // Opens a window over the service (none: the sampler does not exist yet) and waits for its
  // focus step, after which it takes input as a user would give it.
  HWND open(const std::shared_ptr<FakeLocations>& locations, std::string initial_city = "") {
    // Captured by value, so the service lives as long as the window's logic may ask for it. A null
    // pointer is passed on as it is and stands for the missing sampler.
    auto source = [locations]() -> std::shared_ptr<WeatherLocations> { return locations; };
    // Holds the shared notes and not the fixture, so a late call from a window's thread does not
    // reach into a destroyed test object.
    auto notify = [notes = _notes](const std::string& title, const std::string& message) {
      std::lock_guard lock(notes->mutex);
      notes->shown.emplace_back(title, message);
    };
    HWND window = open_win32_weather_prompt(
        std::make_shared<WeatherPromptLogic>(source, notify, std::move(initial_city)));
    // Recorded before the wait, so that TearDown closes the window even if the focus never
    // arrives.
    _windows.push_back(window);
    EXPECT_TRUE(eventually([&] { return focus_of(window) == entry(window); }))
        << "the entry never got the focus";
    return window;
  }

  // Opens a window and shows the three Berlins in its list.
  HWND open_with_results(const std::shared_ptr<FakeLocations>& locations) {
    // Replaces any answer set before. The search made here counts in searched(), so a test that
    // starts another one expects two entries there.
    locations->answer(BERLINS);
    HWND window = open(locations, "Berlin");
    press(entry(window), VK_RETURN);
    // The answer comes back from another thread, so the status text is the sign that the results
    // have arrived.
    EXPECT_TRUE(eventually([&] { return text_of(status(window)) == FOUND_THREE; }));
    return window;
  }

  std::vector<std::pair<std::string, std::string>> notes() {
    std::lock_guard lock(_notes->mutex);
    return _notes->shown;
  }

  static HWND entry(HWND window) { return GetDlgItem(window, PROMPT_ENTRY_ID); }
  static HWND status(HWND window) { return GetDlgItem(window, PROMPT_STATUS_ID); }
  static HWND list(HWND window) { return GetDlgItem(window, PROMPT_LIST_ID); }
  static HWND lookup(HWND window) { return GetDlgItem(window, PROMPT_LOOKUP_ID); }
  // LB_ERR when no row is selected.
  static LRESULT current_row(HWND window) { return SendMessageW(list(window), LB_GETCURSEL, 0, 0); }
  // Waits for the window to go, since closing is finished on the window's own thread.
  static bool closed(HWND window) {
    return eventually([&] { return !IsWindow(window); });
  }

 private:
  std::vector<std::shared_ptr<FakeLocations>> _services;
  std::vector<HWND> _windows;
  std::shared_ptr<Notes> _notes = std::make_shared<Notes>();
};

TEST_F(Win32PromptTest, OpensOnItsOwnNamedThreadAsATopmostWindow) {
  HWND window = open(service());
  EXPECT_NE(GetWindowThreadProcessId(window, nullptr), GetCurrentThreadId());
  // The name is checked only where the system can report it; the thread check above holds
  // everywhere.
  if (const auto name = thread_name_of(window)) {
    EXPECT_EQ(*name, L"WeatherLocationPrompt");
  }
  EXPECT_EQ(text_of(window), L"Set Weather Location");
  EXPECT_TRUE(GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_TOPMOST);
  EXPECT_TRUE(IsWindowVisible(window));
  const SIZE size = outer_size_of(window);
  // Outer size, with frame and title bar.
  EXPECT_EQ(size.cx, 460);
  EXPECT_EQ(size.cy, 300);
}

TEST_F(Win32PromptTest, ResizingChangesTheWidthOnlyAndTheControlsFollow) {
  struct Case {
    int width;
    int height;
    std::optional<int> expected_width;  // none: held at the narrowest the buttons allow
  };
  // The height must come back as 300 whatever was asked: 540 x 420 gives 540 x 300. A width of 120
  // is too narrow for the three buttons, so the window must stop somewhere above 120, but no wider
  // than its opening width of 460.
  const std::vector<Case> cases{
      {640, 300, 640}, {540, 420, 540}, {500, 120, 500}, {460, 300, 460}, {120, 300, {}},
  };
  HWND window = open(service());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    // The flags make Windows ignore the zero position and the null window, so that only the size
    // changes.
    SetWindowPos(window, nullptr, 0, 0, c.width, c.height, SWP_NOMOVE | SWP_NOZORDER);
    const SIZE size = outer_size_of(window);
    EXPECT_EQ(size.cy, 300);
    if (c.expected_width) {
      EXPECT_EQ(size.cx, *c.expected_width);
    } else {
      EXPECT_GT(size.cx, c.width);
      EXPECT_LE(size.cx, 460);
    }
    // Read anew after each resize, because the controls are expected to keep 16 px from the
    // current right edge.
    const RECT client = client_of(window);
    EXPECT_EQ(place_of(window, PROMPT_ENTRY_ID).right, client.right - 16);
    EXPECT_EQ(place_of(window, PROMPT_LIST_ID).right, client.right - 16);
    EXPECT_EQ(place_of(window, PROMPT_CANCEL_ID).right, client.right - 16);
    // The buttons are aligned to the right, so a window that is too narrow would push the leftmost
    // one past the left margin.
    EXPECT_GE(place_of(window, PROMPT_USE_ID).left, 16);
  }
}

TEST_F(Win32PromptTest, ControlsStandInLayoutOrder) {
  struct Case {
    int id;
    const wchar_t* cls;
    std::wstring text;
  };
  const std::vector<Case> cases{
      {PROMPT_LABEL_ID, L"Static", L"Enter a city name to use for the weather forecast:"},
      {PROMPT_ENTRY_ID, L"Edit", L"Berlin"},
      {PROMPT_STATUS_ID, L"Static",
       L"If several matches are found, select the correct city below."},
      {PROMPT_LIST_ID, L"ListBox", L""},
      {PROMPT_USE_ID, L"Button", L"Use selected city"},
      {PROMPT_LOOKUP_ID, L"Button", L"Look up"},
      {PROMPT_CANCEL_ID, L"Button", L"Cancel"},
  };
  HWND window = open(service(), "Berlin");
  for (const Case& c : cases) {
    HWND control = GetDlgItem(window, c.id);
    ASSERT_NE(control, nullptr) << c.id;
    // Window class names are not case-sensitive, so the spelling may differ between systems.
    EXPECT_EQ(_wcsicmp(class_of(control).c_str(), c.cls), 0) << class_of(control);
    EXPECT_EQ(text_of(control), c.text);
  }

  const RECT client = client_of(window);
  const RECT label = place_of(window, PROMPT_LABEL_ID);
  const RECT entry_place = place_of(window, PROMPT_ENTRY_ID);
  const RECT status_place = place_of(window, PROMPT_STATUS_ID);
  const RECT list_place = place_of(window, PROMPT_LIST_ID);
  const RECT use = place_of(window, PROMPT_USE_ID);
  const RECT look = place_of(window, PROMPT_LOOKUP_ID);
  const RECT cancel = place_of(window, PROMPT_CANCEL_ID);
  EXPECT_EQ(label.left, 16);
  EXPECT_EQ(label.top, 12);
  // These four controls span the full width between the 16 px margins.
  for (const RECT& row : {label, entry_place, status_place, list_place}) {
    EXPECT_EQ(row.left, 16);
    EXPECT_EQ(row.right, client.right - 16);
  }
  EXPECT_EQ(entry_place.top - label.bottom, 8);
  EXPECT_EQ(status_place.top - entry_place.bottom, 12);
  EXPECT_EQ(list_place.top - status_place.bottom, 6);
  EXPECT_EQ(use.top - list_place.bottom, 8);
  const auto row_height = SendMessageW(list(window), LB_GETITEMHEIGHT, 0, 0);
  // Room for six rows, measured with the list's own row height so that the check holds for other
  // fonts.
  EXPECT_GE(list_place.bottom - list_place.top, 6 * row_height);

  // One row of buttons, right-aligned, 8 px apart, over the bottom margin.
  EXPECT_EQ(look.top, use.top);
  EXPECT_EQ(cancel.top, use.top);
  EXPECT_EQ(cancel.bottom, client.bottom - 12);
  EXPECT_EQ(look.left - use.right, 8);
  EXPECT_EQ(cancel.left - look.right, 8);
  EXPECT_EQ(cancel.right, client.right - 16);
  // Widths in characters: 16, 10 and 10.
  EXPECT_EQ(look.right - look.left, cancel.right - cancel.left);
  // 16 to 10 characters gives 1.6; the tolerance allows for widths rounded to whole pixels.
  EXPECT_NEAR(static_cast<double>(use.right - use.left) / (look.right - look.left), 1.6, 0.1);

  const LONG_PTR list_style = GetWindowLongPtrW(list(window), GWL_STYLE);
  // LBS_NOTIFY makes the list report selection changes and double clicks to its window. The
  // single-selection style matters too, because LB_GETCURSEL is meant for such lists.
  EXPECT_TRUE(list_style & LBS_NOTIFY);
  EXPECT_FALSE(list_style & (LBS_MULTIPLESEL | LBS_EXTENDEDSEL));
  // A single-line entry cannot take a line break, which leaves Return free to start the search.
  EXPECT_FALSE(GetWindowLongPtrW(entry(window), GWL_STYLE) & ES_MULTILINE);
  // City names with "&" show it instead of underlining the next letter.
  EXPECT_TRUE(GetWindowLongPtrW(status(window), GWL_STYLE) & SS_NOPREFIX);
}

TEST_F(Win32PromptTest, EntryIsPrefilledFocusedAndFullySelected) {
  struct Case {
    std::string city;
    std::wstring shown;
  };
  // Lengths are compared in UTF-16 units. The last city has two characters, a space and a
  // surrogate pair, so its full selection is {0, 5}; an empty entry gives {0, 0}.
  const std::vector<Case> cases{
      {"", L""},
      {"Berlin", L"Berlin"},
      {"Z\xC3\xBCrich & Co", L"Z\u00FCrich & Co"},
      {"\xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x8F\x99", L"\u6771\u4EAC \U0001F3D9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.city);
    HWND window = open(service(), c.city);
    EXPECT_EQ(text_of(entry(window)), c.shown);
    EXPECT_EQ(focus_of(window), entry(window));
    EXPECT_EQ(selection_of(entry(window)),
              (std::pair<DWORD, DWORD>{0, static_cast<DWORD>(c.shown.size())}));
    PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_TRUE(closed(window));
  }
}

TEST_F(Win32PromptTest, TabWalksTheControlsInLayoutOrder) {
  HWND window = open(service(), "Berlin");
  // Starts from the entry, which has the focus after open(). The label and the status are no tab
  // stops, and the last step wraps round to the entry.
  const std::vector<int> order{PROMPT_LIST_ID, PROMPT_USE_ID, PROMPT_LOOKUP_ID, PROMPT_CANCEL_ID,
                               PROMPT_ENTRY_ID};
  for (const int id : order) {
    // The key goes to whichever control has the focus now, so each step depends on the wait of the
    // step before.
    press(focus_of(window), VK_TAB);
    EXPECT_TRUE(eventually([&] { return focus_of(window) == GetDlgItem(window, id); }))
        << "expected control " << id << ", focus is on " << GetDlgCtrlID(focus_of(window));
  }
}

TEST_F(Win32PromptTest, LookUpOutcomesShowInStatusAndList) {
  // Missing stands for a source that returns null, Answers for a list that may be empty, and Fails
  // for a search that throws.
  enum class Service { Missing, Answers, Fails };
  enum class Trigger { ReturnInEntry, ReturnInList, Button };
  struct Case {
    const char* name;
    std::wstring entry;
    Service service;
    std::vector<Location> results;
    Trigger trigger;
    std::wstring status;
    std::vector<std::wstring> rows;
    std::vector<std::string> searched;
    bool notified;
  };
  // The entry is trimmed before use: "  Berlin " is searched as "Berlin", and three spaces count
  // as blank, so no search starts although the service has matches ready. Only the missing sampler
  // also raises a balloon. The last case checks that the city reaches the service as UTF-8.
  const std::vector<Case> cases{
      {"blank entry",
       L"   ",
       Service::Answers,
       BERLINS,
       Trigger::ReturnInEntry,
       L"Enter a city name first.",
       {},
       {},
       false},
      {"no sampler yet",
       L"Berlin",
       Service::Missing,
       {},
       Trigger::Button,
       L"Weather service is not ready yet.",
       {},
       {},
       true},
      {"failure",
       L"  Berlin ",
       Service::Fails,
       {},
       Trigger::ReturnInList,
       L"City lookup failed: connection refused",
       {},
       {"Berlin"},
       false},
      {"nothing found",
       L"Atlantis",
       Service::Answers,
       {},
       Trigger::Button,
       L"No matching cities found for 'Atlantis'.",
       {},
       {"Atlantis"},
       false},
      {"three matches",
       L"Berlin",
       Service::Answers,
       BERLINS,
       Trigger::ReturnInEntry,
       FOUND_THREE,
       BERLIN_ROWS,
       {"Berlin"},
       false},
      {"city beyond ASCII",
       L"Z\u00FCrich",
       Service::Answers,
       {{"Z\xC3\xBCrich, Zurich, Switzerland", 47.36667, 8.55}},
       Trigger::ReturnInEntry,
       L"Found 1 match(es). Select the correct location.",
       {L"Z\u00FCrich, Zurich, Switzerland (47.367, 8.550)"},
       {"Z\xC3\xBCrich"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<FakeLocations> locations;
    if (c.service != Service::Missing) {
      locations = service();
      locations->answer(c.results);
      if (c.service == Service::Fails) {
        locations->fail("connection refused");
      }
    }
    // Notes pile up over the cases of this test, so each case compares with the count before it.
    const std::size_t notes_before = notes().size();
    HWND window = open(locations);
    SetWindowTextW(entry(window), c.entry.c_str());
    switch (c.trigger) {
      case Trigger::ReturnInEntry:
        press(entry(window), VK_RETURN);
        break;
      case Trigger::ReturnInList:
        // Return is delivered to the list while the entry has the focus; it must start a search
        // from there as well.
        press(list(window), VK_RETURN);
        break;
      case Trigger::Button:
        click(window, PROMPT_LOOKUP_ID);
        break;
    }
    EXPECT_TRUE(eventually([&] { return text_of(status(window)) == c.status; }))
        << "status: " << text_of(status(window)).size() << " characters";
    // Polled separately from the status, because the button may be enabled again a moment after
    // the text changes.
    EXPECT_TRUE(eventually([&] { return IsWindowEnabled(lookup(window)); }));
    EXPECT_EQ(rows_of(list(window)), c.rows);
    // After a successful search the first row is selected without a click.
    EXPECT_EQ(current_row(window), c.rows.empty() ? LB_ERR : 0);
    if (locations) {
      EXPECT_EQ(locations->searched(), c.searched);
    }
    const auto shown = notes();
    if (c.notified) {
      // ASSERT, because back() on an empty list would be undefined behaviour.
      ASSERT_EQ(shown.size(), notes_before + 1);
      EXPECT_EQ(shown.back().first, "Weather Location");
      EXPECT_EQ(shown.back().second, "Weather service is not ready yet. Try again shortly.");
    } else {
      EXPECT_EQ(shown.size(), notes_before);
    }
    PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_TRUE(closed(window));
  }
}

TEST_F(Win32PromptTest, ReturnTwiceDuringASearchSearchesOnce) {
  auto locations = service();
  HWND window = open_with_results(locations);
  ASSERT_EQ(rows_of(list(window)).size(), 3u);

  // Set after the first search has ended, so that it holds the next one and leaves the window in
  // its searching state for the checks below.
  locations->block();
  press(entry(window), VK_RETURN);
  press(entry(window), VK_RETURN);
  // Both Returns must have been handled by now. Otherwise a second search could start after the
  // checks and go unnoticed.
  ASSERT_TRUE(drained(entry(window)));
  // Two in total: the one from open_with_results() and the held one. The same count after the
  // release shows that the second Return was dropped and not queued.
  EXPECT_TRUE(eventually([&] { return locations->searched().size() == 2; }));
  EXPECT_EQ(text_of(status(window)), L"Searching for 'Berlin'...");
  EXPECT_FALSE(IsWindowEnabled(lookup(window)));
  // The rows of the earlier search are cleared as soon as a new one starts, so an outdated city
  // cannot be chosen meanwhile.
  EXPECT_EQ(SendMessageW(list(window), LB_GETCOUNT, 0, 0), 0);

  locations->release();
  EXPECT_TRUE(eventually([&] { return text_of(status(window)) == FOUND_THREE; }));
  EXPECT_TRUE(IsWindowEnabled(lookup(window)));
  EXPECT_EQ(rows_of(list(window)), BERLIN_ROWS);
  EXPECT_EQ(locations->searched(), (std::vector<std::string>{"Berlin", "Berlin"}));
}

TEST_F(Win32PromptTest, NothingFoundQuotesTheEntryAsItIsWhenTheAnswerComes) {
  auto locations = service();
  locations->block();
  HWND window = open(locations, "Atlantis");
  press(entry(window), VK_RETURN);
  // The entry may change only after the search has taken its city; an earlier change would make it
  // search for Paris.
  ASSERT_TRUE(eventually([&] { return locations->searched().size() == 1; }));
  // The spaces check that the message uses the trimmed text.
  SetWindowTextW(entry(window), L"  Paris ");
  locations->release();
  EXPECT_TRUE(eventually(
      [&] { return text_of(status(window)) == L"No matching cities found for 'Paris'."; }));
}

TEST_F(Win32PromptTest, UseAppliesTheSelectedRowAndCloses) {
  // No value leaves the row that the search selected, which is row 0.
  const std::vector<std::optional<int>> choices{std::nullopt, 1, 2};
  for (const auto& choice : choices) {
    SCOPED_TRACE(choice ? std::to_string(*choice) : "the first row, selected by the search");
    auto locations = service();
    HWND window = open_with_results(locations);
    if (choice) {
      // LB_SETCURSEL does not send the window a selection notice, so the window has to read the
      // current row when the button is pressed.
      SendMessageW(list(window), LB_SETCURSEL, static_cast<WPARAM>(*choice), 0);
    }
    // Selecting text in the entry leaves the list's selection alone.
    SendMessageW(entry(window), EM_SETSEL, 0, -1);
    EXPECT_EQ(current_row(window), choice.value_or(0));
    click(window, PROMPT_USE_ID);
    EXPECT_TRUE(closed(window));
    // Exactly one location, with its full coordinates and not the rounded ones from the row. It is
    // read without a wait, so it must have been applied before the window closed.
    EXPECT_EQ(locations->applied(),
              (std::vector<Location>{BERLINS[static_cast<std::size_t>(choice.value_or(0))]}));
  }
}

TEST_F(Win32PromptTest, UseWithoutASelectedRowAsksForOne) {
  for (const bool with_results : {false, true}) {
    SCOPED_TRACE(with_results ? "results, none selected" : "no results yet");
    auto locations = service();
    HWND window = with_results ? open_with_results(locations) : open(locations);
    // An index of -1 clears the selection; without results there is none to clear.
    SendMessageW(list(window), LB_SETCURSEL, static_cast<WPARAM>(-1), 0);
    click(window, PROMPT_USE_ID);
    EXPECT_TRUE(eventually(
        [&] { return text_of(status(window)) == L"Select a city from the results first."; }));
    // The window stays open, so the user can still pick a row.
    EXPECT_TRUE(IsWindow(window));
    EXPECT_TRUE(locations->applied().empty());
  }
}

TEST_F(Win32PromptTest, EveryWayOfClosingAppliesNothing) {
  struct Case {
    const char* name;
    std::function<void(HWND)> close;
  };
  const std::vector<Case> cases{
      {"Escape in the entry", [](HWND w) { press(entry(w), VK_ESCAPE); }},
      {"Escape in the list", [](HWND w) { press(list(w), VK_ESCAPE); }},
      {"close button", [](HWND w) { PostMessageW(w, WM_CLOSE, 0, 0); }},
      {"Cancel", [](HWND w) { click(w, PROMPT_CANCEL_ID); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto locations = service();
    HWND window = open_with_results(locations);
    // With a row selected, the use button would have a city to apply, so an empty applied() below
    // shows that closing itself applies nothing.
    ASSERT_EQ(current_row(window), 0);
    c.close(window);
    EXPECT_TRUE(closed(window));
    EXPECT_TRUE(locations->applied().empty());
  }
}

TEST_F(Win32PromptTest, WindowClosedDuringASearchLeavesItToFinishUnseen) {
  auto locations = service();
  locations->answer(BERLINS);
  locations->block();
  HWND window = open(locations, "Berlin");
  press(entry(window), VK_RETURN);
  // Makes sure that the search is under way before the window closes; otherwise the test might
  // close it before the search began.
  ASSERT_TRUE(eventually([&] { return locations->searched().size() == 1; }));
  click(window, PROMPT_CANCEL_ID);
  // The search is still held here, so the window must close without waiting for it.
  ASSERT_TRUE(closed(window));

  // The answer now arrives with no window left to show it. It has to be dropped without touching
  // the destroyed controls.
  locations->release();
  EXPECT_TRUE(eventually([&] { return locations->all_finished(); }));
  EXPECT_TRUE(locations->applied().empty());
  // The process goes on: a new window works as before.
  auto again = service();
  HWND next = open_with_results(again);
  EXPECT_EQ(rows_of(list(next)), BERLIN_ROWS);
}

TEST_F(Win32PromptTest, TwoWindowsKeepTheirOwnResults) {
  auto first_locations = service();
  auto second_locations = service();
  HWND second = open(second_locations, "Paris");
  // Only this window searches. The second keeps its opening text and an empty list, which shows
  // that results are held per window.
  HWND first = open_with_results(first_locations);
  EXPECT_EQ(rows_of(list(first)), BERLIN_ROWS);
  EXPECT_TRUE(rows_of(list(second)).empty());
  EXPECT_EQ(text_of(status(second)),
            L"If several matches are found, select the correct city below.");
  EXPECT_NE(GetWindowThreadProcessId(first, nullptr), GetWindowThreadProcessId(second, nullptr));
  click(first, PROMPT_USE_ID);
  EXPECT_TRUE(closed(first));
  // Closing one window must not end the other's thread or message loop.
  EXPECT_TRUE(IsWindow(second));
  EXPECT_EQ(first_locations->applied(), (std::vector<Location>{BERLINS[0]}));
  EXPECT_TRUE(second_locations->applied().empty());
}

// A null state has to be reported to the caller as a std::runtime_error with a message. An
// exception of another type is not caught here and fails the test.
TEST(Win32PromptOpen, WithoutStateIsRefusedWithAReason) {
  try {
    open_win32_weather_prompt(nullptr);
    FAIL() << "opened a window without its state";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()), "");
  }
}

}  // namespace
}  // namespace pelorin
