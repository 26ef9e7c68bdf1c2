// The native tray renderer under Wine: menus built from the portable model, the icon image,
// and the icon's thread with the shell's notification area (Wine's explorer on an X display).
#include <gtest/gtest.h>

#include <windows.h>

#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/line_printer.h"
#include "support/line_capture.h"
#include "tray_app/win32/win32_icon.h"
#include "tray_app/win32/win32_menu.h"
#include "tray_app/win32/win32_tray_icon.h"

namespace pelorin {
namespace {

using namespace std::chrono_literals;

// What Win32 reports of one item. The text is a copy; the submenu handle still belongs to the menu
// it was read from.
struct ItemInfo {
  std::wstring text;
  UINT type = 0;
  UINT state = 0;
  UINT id = 0;
  HMENU submenu = nullptr;
};

// Reads by position, because separators and disabled items share the id 0 and could not be found
// by it. Failure is only an EXPECT, since ASSERT needs a function returning void; the fields then
// keep their zeros.
ItemInfo item_info(HMENU menu, int position) {
  wchar_t text[256] = {};
  MENUITEMINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_ID | MIIM_SUBMENU | MIIM_STRING;
  info.dwTypeData = text;
  // One less than the zeroed buffer, so the text ends in a zero even when it is cut.
  info.cch = 255;
  EXPECT_TRUE(GetMenuItemInfoW(menu, static_cast<UINT>(position), TRUE, &info));
  return {text, info.fType, info.fState, info.wID, info.hSubMenu};
}

// A model with every kind of item; its marks come from the fields, and every question asked
// of them is counted.
struct Model {
  std::vector<std::string> ran;
  bool rotate = true;
  int screen = 3;
  int questions = 0;

  // The predicates and record keep a pointer to this object, so it must outlive the menus built
  // from it; a field changed later is seen at the next question.
  std::vector<MenuItem> items() {
    auto record = [this](const MenuItem& item) { ran.push_back(item.label); };
    return {
        MenuItem::make_action("First", record),
        MenuItem::make_disabled("● Status: Connected"),
        MenuItem::make_separator(),
        MenuItem::make_check("Rotate Screen 180°", record,
                             [this] {
                               // This predicate alone counts its calls; the two radio ones below
                               // do not.
                               ++questions;
                               return rotate;
                             }),
        MenuItem::make_submenu(
            "Display Screen",
            {MenuItem::make_radio("Resources Monitor", record, [this] { return screen == 3; }),
             MenuItem::make_radio("Calendar & Clock", record, [this] { return screen == 7; })}),
        MenuItem::make_submenu("Select COM Port", {MenuItem::make_disabled("No COM ports found")}),
        [&] {
          MenuItem item = MenuItem::make_action("Open Logs & Config Folder", record);
          item.is_default = true;
          return item;
        }(),
    };
  }
};

TEST(Win32Menu, EveryKindOfItemIsRenderedAsWin32ShowsIt) {
  Model model;
  Win32Menu menu(model.items());
  menu.refresh_marks();  // as the opening of the menu does
  HMENU top = menu.handle();
  ASSERT_EQ(GetMenuItemCount(top), 7);

  struct Row {
    int position;
    std::wstring text;
    bool separator, radio, checked, disabled, is_default;
    int submenu_items;  // -1: no submenu
  };
  // Expected for rotate = true and screen = 3. The & of the last label is doubled, since Win32
  // would take a single one as the mark of an access key.
  const std::vector<Row> rows = {
      {0, L"First", false, false, false, false, false, -1},
      {1, L"\u25CF Status: Connected", false, false, false, true, false, -1},
      {2, L"", true, false, false, false, false, -1},
      {3, L"Rotate Screen 180\u00B0", false, false, true, false, false, -1},
      {4, L"Display Screen", false, false, false, false, false, 2},
      {5, L"Select COM Port", false, false, false, false, false, 1},
      {6, L"Open Logs && Config Folder", false, false, false, false, true, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.position);
    const ItemInfo info = item_info(top, row.position);
    EXPECT_EQ(info.text, row.text);
    EXPECT_EQ((info.type & MFT_SEPARATOR) != 0, row.separator);
    EXPECT_EQ((info.type & MFT_RADIOCHECK) != 0, row.radio);
    EXPECT_EQ((info.state & MFS_CHECKED) != 0, row.checked);
    EXPECT_EQ((info.state & MFS_DISABLED) != 0, row.disabled);
    EXPECT_EQ((info.state & MFS_DEFAULT) != 0, row.is_default);
    if (row.submenu_items < 0) {
      EXPECT_EQ(info.submenu, nullptr);
    } else {
      ASSERT_NE(info.submenu, nullptr);
      EXPECT_EQ(GetMenuItemCount(info.submenu), row.submenu_items);
    }
  }
  // FALSE asks for the id instead of the position, so it is compared with the id of the item at
  // position 6.
  EXPECT_EQ(GetMenuDefaultItem(top, FALSE, 0), item_info(top, 6).id);

  HMENU screens = item_info(top, 4).submenu;
  const ItemInfo resources = item_info(screens, 0);
  const ItemInfo calendar = item_info(screens, 1);
  EXPECT_TRUE(resources.type & MFT_RADIOCHECK);
  EXPECT_TRUE(resources.state & MFS_CHECKED);
  EXPECT_EQ(calendar.text, L"Calendar && Clock");
  EXPECT_FALSE(calendar.state & MFS_CHECKED);
  const ItemInfo none = item_info(item_info(top, 5).submenu, 0);
  EXPECT_EQ(none.text, L"No COM ports found");
  EXPECT_TRUE(none.state & MFS_DISABLED);
}

TEST(Win32Menu, MarksAreAskedForWhenTheMenuOpensNotWhenItIsBuilt) {
  Model model;
  Win32Menu menu(model.items());
  // A build asks no predicate: the autostart one starts a process, and the menu is rebuilt at
  // every change of the connection state.
  EXPECT_EQ(model.questions, 0);
  // rotate is true already, yet a fresh menu shows no mark until it is refreshed.
  EXPECT_FALSE(item_info(menu.handle(), 3).state & MFS_CHECKED);
  menu.refresh_marks();
  EXPECT_EQ(model.questions, 1);
  EXPECT_TRUE(item_info(menu.handle(), 3).state & MFS_CHECKED);

  HMENU screens = item_info(menu.handle(), 4).submenu;
  model.rotate = false;
  model.screen = 7;
  menu.refresh_marks();
  EXPECT_FALSE(item_info(menu.handle(), 3).state & MFS_CHECKED);
  EXPECT_FALSE(item_info(screens, 0).state & MFS_CHECKED);
  EXPECT_TRUE(item_info(screens, 1).state & MFS_CHECKED);
}

TEST(Win32Menu, CommandsRunTheirItemWithItsLabel) {
  Model model;
  Win32Menu menu(model.items());
  HMENU top = menu.handle();
  // The id comes from a submenu, yet the top-level Win32Menu finds it: one object answers for the
  // commands of the whole tree.
  const UINT calendar = item_info(item_info(top, 4).submenu, 1).id;
  ASSERT_NE(menu.item_for(calendar), nullptr);
  EXPECT_EQ(menu.item_for(calendar)->label, "Calendar & Clock");
  EXPECT_TRUE(menu.run(calendar));
  EXPECT_TRUE(menu.run(item_info(top, 0).id));
  EXPECT_TRUE(menu.run_default());
  // Labels come back as the model wrote them, with a single &, not the doubled text given to
  // Win32.
  EXPECT_EQ(model.ran,
            (std::vector<std::string>{"Calendar & Clock", "First", "Open Logs & Config Folder"}));
  for (UINT unknown : {0u, 999u}) {
    EXPECT_FALSE(menu.run(unknown));
    EXPECT_EQ(menu.item_for(unknown), nullptr);
  }
  // Disabled items and separators carry no command.
  EXPECT_EQ(item_info(top, 1).id, 0u);
}

TEST(Win32Menu, MenuWithoutDefaultItemRunsNothingOnActivation) {
  Win32Menu menu({MenuItem::make_action("Exit", [](const MenuItem&) { FAIL(); })});
  EXPECT_FALSE(menu.run_default());
}

TEST(Win32Text, FieldsAreCutToFitWithoutBreakingACharacter) {
  struct Case {
    std::wstring text;
    std::wstring expected;
  };
  // Four of the five places hold text, in 16-bit units. An emoji takes two: after abc just one
  // place is left, so it is dropped; after ab it fits exactly and the x is cut.
  const std::vector<Case> cases = {
      {L"", L""},
      {L"abc", L"abc"},
      {L"abcd", L"abcd"},          // exactly fills the 5-character field with its terminator
      {L"abcdef", L"abcd"},        // cut
      {L"abc\U0001F600", L"abc"},  // the pair would be cut in half: dropped whole
      {L"ab\U0001F600x", L"ab\U0001F600"},
  };
  for (const Case& c : cases) {
    wchar_t field[5];
    // Filled with # so that a missing terminator is not hidden by zeros that happened to be there.
    wmemset(field, L'#', 5);
    copy_to_field(field, 5, c.text);
    EXPECT_EQ(std::wstring(field), c.expected);
  }
  // Each & is doubled by itself: two in a row become four, and Win32 draws two.
  EXPECT_EQ(win32_menu_label("A & B && C"), L"A && B &&&& C");
}

// An image in which mix-ups show: red grows with x, green with y, blue falls with x, and alpha
// alternates between 255 and 128. Pixel (1, 2) is 4, 8, 254, 255, so swapped axes, swapped
// channels or flipped rows change the result. The largest x * 4 is 252 and fits a byte.
RgbaImage sample_image() {
  RgbaImage image(64, 64);
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      image.set(
          x, y,
          {static_cast<std::uint8_t>(x * 4), static_cast<std::uint8_t>(y * 4),
           static_cast<std::uint8_t>(255 - x), static_cast<std::uint8_t>((x + y) % 2 ? 255 : 128)});
    }
  }
  return image;
}

// Reads the icon's colour bitmap back as RGBA rows, top to bottom.
RgbaImage icon_pixels(HICON icon) {
  // GetIconInfo makes new bitmaps for the caller, colour and mask, which is why both are deleted
  // at the end.
  ICONINFO info{};
  EXPECT_TRUE(GetIconInfo(icon, &info));
  BITMAP bitmap{};
  GetObjectW(info.hbmColor, sizeof bitmap, &bitmap);
  RgbaImage out(bitmap.bmWidth, bitmap.bmHeight);
  BITMAPINFO header{};
  header.bmiHeader.biSize = sizeof header.bmiHeader;
  header.bmiHeader.biWidth = bitmap.bmWidth;
  // A negative height asks for rows from top to bottom; a positive one would return them upside
  // down.
  header.bmiHeader.biHeight = -bitmap.bmHeight;
  header.bmiHeader.biPlanes = 1;
  header.bmiHeader.biBitCount = 32;
  header.bmiHeader.biCompression = BI_RGB;
  std::vector<std::uint8_t> bgra(out.pixels.size());
  HDC dc = GetDC(nullptr);
  EXPECT_EQ(GetDIBits(dc, info.hbmColor, 0, bitmap.bmHeight, bgra.data(), &header, DIB_RGB_COLORS),
            bitmap.bmHeight);
  ReleaseDC(nullptr, dc);
  // Windows stores blue, green, red, alpha: bytes 0 and 2 change places.
  for (std::size_t i = 0; i < bgra.size(); i += 4) {
    out.pixels[i] = bgra[i + 2];
    out.pixels[i + 1] = bgra[i + 1];
    out.pixels[i + 2] = bgra[i];
    out.pixels[i + 3] = bgra[i + 3];
  }
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  return out;
}

TEST(Win32Icon, KeepsEveryPixelAndItsAlpha) {
  const RgbaImage image = sample_image();
  Win32Icon icon = make_win32_icon(image);
  ASSERT_NE(icon.get(), nullptr);
  // Half the pixels have alpha 128, and their colours must come back unscaled: red 8 at (2, 0)
  // stays 8, not 4.
  EXPECT_EQ(icon_pixels(icon.get()), image);
}

TEST(Win32Icon, AnImageWithoutPixelsIsRefused) {
  RgbaImage broken(4, 4);
  // 4 x 4 pixels need 64 bytes; with 10 the size and the data disagree.
  broken.pixels.resize(10);
  for (const RgbaImage& image : {RgbaImage(), broken}) {
    EXPECT_THROW(make_win32_icon(image), ImageError);
  }
}

// A Win32TrayHost on its own thread, as pelorin.exe runs it on its main thread.
class TrayHostTest : public ::testing::Test {
 protected:
  // Starts the host on a new thread and returns once the icon's handle has arrived. An earlier
  // thread must have been joined, as assigning to a joinable std::thread ends the program. A
  // failed ASSERT leaves start() but not the test that called it.
  void start(std::vector<MenuItem> items = {}) {
    _items = std::move(items);
    std::promise<std::shared_ptr<Win32TrayIconHandle>> made;
    auto future = made.get_future();
    _thread = std::thread([this, &made] {
      TrayIconSetup setup;
      setup.name = "Pelorin";
      setup.image = sample_image();
      setup.title = "Pelorin v0.1.1 (Starting...)";
      // Called again for each build of the menu, and hands out a fresh copy of _items; with
      // _producer_fails set it throws instead.
      setup.menu = [this] {
        ++_menu_calls;
        if (_producer_fails) {
          throw std::runtime_error("no menu today");
        }
        return _items;
      };
      // Built on the thread that runs it: Windows delivers a window's messages to the thread that
      // created the window.
      Win32TrayHost host;
      host.run(setup, [&made](std::shared_ptr<TrayIcon> icon) {
        made.set_value(std::dynamic_pointer_cast<Win32TrayIconHandle>(icon));
      });
      // Reached only when run() has returned, which lets a test see that the loop ended.
      _ended = true;
    });
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    _handle = future.get();
    ASSERT_NE(_handle, nullptr);
  }

  void TearDown() override {
    // Tests that end the loop themselves have joined already. Otherwise the thread must be joined
    // here, since destroying a joinable std::thread ends the program.
    if (_thread.joinable()) {
      _handle->stop();
      _thread.join();
    }
  }

  // Runs `read` on the icon's thread and returns its result.
  template <typename Fn>
  auto on_icon_thread(Fn read) {
    using Result = decltype(read(std::declval<Win32TrayController&>()));
    // Shared, because a promise cannot be copied but the closure then can, and because it must
    // outlive this call if the wait times out. Since the icon's thread takes its work in turn,
    // tests also use this call to wait until earlier posts and events are handled.
    auto done = std::make_shared<std::promise<Result>>();
    auto future = done->get_future();
    EXPECT_TRUE(_handle->post([read, done](Win32TrayController& c) { done->set_value(read(c)); }));
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
    return future.get();
  }

  // Polls every 20 ms for up to 500 rounds, about 10 s, and looks once more after the last sleep.
  static bool wait_for(const std::function<bool()>& condition) {
    for (int i = 0; i < 500; ++i) {
      if (condition()) {
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return condition();
  }

  static HWND open_menu_window() {
    // #32768 is the window class of Win32 popup menus. The search covers the whole desktop, not
    // this process alone.
    HWND menu = FindWindowW(L"#32768", nullptr);
    return menu != nullptr && IsWindowVisible(menu) ? menu : nullptr;
  }

  // An event of the icon as the shell sends it once the icon is at version 4: the event and the
  // icon's id in lParam, the icon's point in wParam.
  void icon_event(UINT event) {
    // Posted, not sent: the call returns before the icon's thread has handled the event, so
    // callers wait for its effect.
    PostMessageW(_handle->window(), Win32TrayController::ICON_MESSAGE, MAKEWPARAM(40, 30),
                 MAKELPARAM(event, Win32TrayController::ICON_ID));
  }

  std::vector<MenuItem> _items;
  std::atomic<int> _menu_calls{0};
  std::atomic<bool> _producer_fails{false};
  std::atomic<bool> _ended{false};
  std::thread _thread;
  std::shared_ptr<Win32TrayIconHandle> _handle;
};

TEST_F(TrayHostTest, TheIconIsInTheNotificationAreaWithItsTitleAndMenu) {
  start({MenuItem::make_action("Exit", [](const MenuItem&) {})});
  EXPECT_TRUE(on_icon_thread([](Win32TrayController& c) { return c.icon_added(); }))
      << "the shell took no icon: is Wine's explorer running on an X display?";
  EXPECT_EQ(on_icon_thread([](Win32TrayController& c) { return c.tooltip(); }),
            L"Pelorin v0.1.1 (Starting...)");
  EXPECT_EQ(on_icon_thread([](Win32TrayController& c) { return c.menu_builds(); }), 1);

  // A title longer than the shell's field is cut, not refused.
  _handle->set_title("Pelorin v0.1.1 (Connected: COM5) " + std::string(200, 'x'));
  // The controller keeps the whole title, 33 + 200 = 233 characters; only the copy for the shell
  // is cut.
  EXPECT_EQ(on_icon_thread([](Win32TrayController& c) { return c.tooltip().size(); }), 233u);
  _handle->set_image(sample_image());
  _handle->update_menu();
  // One build at the start and one for update_menu(); a new title or image causes none.
  EXPECT_EQ(on_icon_thread([](Win32TrayController& c) { return c.menu_builds(); }), 2);
  EXPECT_EQ(_menu_calls.load(), 2);
}

// A balloon as the shell shows it: a visible tooltip window of another process.
bool shell_balloon_visible() {
  bool found = false;
  EnumWindows(
      [](HWND window, LPARAM out) -> BOOL {
        wchar_t name[64] = {};
        GetClassNameW(window, name, 64);
        DWORD process = 0;
        GetWindowThreadProcessId(window, &process);
        // Tooltips of this process are left out: the shell draws the balloon in its own.
        if (std::wstring(name) == L"tooltips_class32" && IsWindowVisible(window) &&
            process != GetCurrentProcessId()) {
          *reinterpret_cast<bool*>(out) = true;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

TEST_F(TrayHostTest, BalloonsReachTheShell) {
  start();
  // Without this, a balloon already on the screen would satisfy the last check.
  EXPECT_FALSE(shell_balloon_visible());
  _handle->notify("Pelorin Connected", "Connected to COM5");
  _handle->notify("Weather Location", std::string(400, 'w'));  // longer than the field
  const auto shown = on_icon_thread([](Win32TrayController& c) { return c.shown_notifications(); });
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0],
            std::make_pair(std::string("Pelorin Connected"), std::string("Connected to COM5")));
  EXPECT_EQ(shown[1].first, "Weather Location");
  EXPECT_TRUE(wait_for(shell_balloon_visible)) << "the shell drew no balloon";
}

// The program's printed lines while it lives.
class PrintedLines {
 public:
  PrintedLines() {
    set_line_sink([this](std::string_view line) {
      std::lock_guard lock(_mutex);
      _lines.emplace_back(line);
    });
  }
  // Leaves no sink set, whichever was there before. The sink points to this object, so it is
  // removed before the lines and the mutex go.
  ~PrintedLines() { set_line_sink({}); }
  PrintedLines(const PrintedLines&) = delete;
  PrintedLines& operator=(const PrintedLines&) = delete;
  std::vector<std::string> get() {
    std::lock_guard lock(_mutex);
    return _lines;
  }

 private:
  std::mutex _mutex;
  std::vector<std::string> _lines;
};

TEST_F(TrayHostTest, ABalloonTheShellRefusesIsReported) {
  // In place before the icon starts, so the single line expected below also shows that starting
  // printed nothing.
  PrintedLines printed;
  start();
  ASSERT_TRUE(on_icon_thread([](Win32TrayController& c) { return c.icon_added(); }));
  // The shell has lost the icon (it restarted) and has not announced its new taskbar yet.
  NOTIFYICONDATAW data{};
  // The window and the id together name the icon to the shell. Removing it directly leaves the
  // controller believing it is still there.
  data.cbSize = sizeof data;
  data.hWnd = _handle->window();
  data.uID = Win32TrayController::ICON_ID;
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
  _handle->notify("Pelorin Connected", "Connected to COM5");
  // shown_notifications() holds what the shell accepted, so a refused balloon is absent.
  EXPECT_TRUE(
      on_icon_thread([](Win32TrayController& c) { return c.shown_notifications(); }).empty());
  const std::vector<std::string> lines = printed.get();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Balloon notification failed: ", 0), 0u) << lines[0];
  EXPECT_GT(lines[0].size(), std::string("Balloon notification failed: ").size());
}

TEST_F(TrayHostTest, AClickOnTheIconRunsTheDefaultItem) {
  std::atomic<int> opened{0};
  MenuItem folder =
      MenuItem::make_action("Open Logs & Config Folder", [&](const MenuItem&) { ++opened; });
  folder.is_default = true;
  start({MenuItem::make_action("Exit", [](const MenuItem&) { FAIL(); }), folder});
  // The shell sends NIN_SELECT and NIN_KEYSELECT only to icons that took version 4, so the events
  // below would mean nothing without it.
  ASSERT_TRUE(on_icon_thread([](Win32TrayController& c) { return c.icon_version4(); }))
      << "the shell did not take NOTIFYICON_VERSION_4";
  icon_event(NIN_SELECT);  // a click
  EXPECT_TRUE(wait_for([&] { return opened.load() == 1; }));
  icon_event(NIN_KEYSELECT);  // Return or Space on the icon
  EXPECT_TRUE(wait_for([&] { return opened.load() == 2; }));
  // The mouse message that comes with a click runs nothing a second time.
  icon_event(WM_LBUTTONUP);
  // Returns after the event before it was handled; without this the count could be read too early
  // and pass for the wrong reason.
  on_icon_thread([](Win32TrayController&) { return 0; });
  EXPECT_EQ(opened.load(), 2);
}

TEST_F(TrayHostTest, TheMenuOpensOnRightClickAndRunsTheChosenItem) {
  // A promise takes one value, so running the item twice would throw.
  std::promise<std::string> chosen;
  auto chosen_label = chosen.get_future();
  std::atomic<int> autostart_questions{0};
  start({MenuItem::make_action("Reconnect Serial",
                               [&](const MenuItem& item) { chosen.set_value(item.label); }),
         MenuItem::make_separator(),
         MenuItem::make_check(
             "Start with Windows", [](const MenuItem&) {},
             [&] {
               ++autostart_questions;
               return true;
             }),
         MenuItem::make_action("Exit", [](const MenuItem&) {})});
  EXPECT_EQ(autostart_questions.load(), 0);  // not asked while the menu is only built
  icon_event(WM_RBUTTONUP);                  // comes before the menu's own event, and opens nothing
  on_icon_thread([](Win32TrayController&) { return 0; });
  EXPECT_EQ(open_menu_window(), nullptr);
  icon_event(WM_CONTEXTMENU);  // a right click, the menu key or Shift+F10
  ASSERT_TRUE(wait_for([] { return open_menu_window() != nullptr; })) << "no popup menu appeared";
  // Answered while the menu is open, so posted work is handled from the menu's own message loop
  // too.
  EXPECT_TRUE(on_icon_thread([](Win32TrayController& c) { return c.menu_open(); }));
  EXPECT_EQ(autostart_questions.load(), 1);
  EXPECT_TRUE(on_icon_thread([](Win32TrayController& c) {
    return (GetMenuState(c.menu().handle(), 2, MF_BYPOSITION) & MF_CHECKED) != 0;
  })) << "the open menu shows the mark its predicate gives";

  // A rebuild asked for while the menu is open waits until it has closed.
  _handle->update_menu();
  // Still 1: the menu on the screen is not replaced under the user.
  EXPECT_EQ(on_icon_thread([](Win32TrayController& c) { return c.menu_builds(); }), 1);

  // The keyboard picks the first item, as a user would.
  PostMessageW(_handle->window(), WM_KEYDOWN, VK_DOWN, 0);
  // Down selects the first item and Return chooses it. While a menu is open, its loop takes the
  // keys posted to this thread.
  PostMessageW(_handle->window(), WM_KEYDOWN, VK_RETURN, 0);
  ASSERT_EQ(chosen_label.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(chosen_label.get(), "Reconnect Serial");
  EXPECT_FALSE(on_icon_thread([](Win32TrayController& c) { return c.menu_open(); }));
  // The postponed build has now been made: 1 + 1.
  EXPECT_EQ(on_icon_thread([](Win32TrayController& c) { return c.menu_builds(); }), 2);
}

TEST_F(TrayHostTest, AnItemOfASubmenuCanBeChosen) {
  std::promise<std::string> chosen;
  auto chosen_label = chosen.get_future();
  auto record = [&](const MenuItem& item) { chosen.set_value(item.label); };
  start({MenuItem::make_submenu(
             "Device Settings",
             {MenuItem::make_action("Set Weather Location...", record), MenuItem::make_separator(),
              MenuItem::make_action("Calibrate Touch Screen...", record)}),
         MenuItem::make_action("Exit", record)});
  icon_event(WM_CONTEXTMENU);
  ASSERT_TRUE(wait_for([] { return open_menu_window() != nullptr; })) << "no popup menu appeared";
  // Down selects Device Settings, Right opens it on its first item, Up wraps to the last and
  // Return chooses that.
  for (WPARAM key : {VK_DOWN, VK_RIGHT, VK_UP, VK_RETURN}) {  // up wraps round to the end
    PostMessageW(_handle->window(), WM_KEYDOWN, key, 0);
  }
  ASSERT_EQ(chosen_label.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(chosen_label.get(), "Calibrate Touch Screen...");
}

TEST_F(TrayHostTest, TheIconComesBackWhenTheTaskbarIsCreatedAgain) {
  start();
  ASSERT_EQ(on_icon_thread([](Win32TrayController& c) { return c.icon_adds(); }), 1);
  // A shell that restarts has lost every icon, then announces its new taskbar.
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = _handle->window();
  data.uID = Win32TrayController::ICON_ID;
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
  // The shell broadcasts this registered message when it makes a taskbar. SendMessageW returns
  // only after the window has handled it, so the second add can be checked at once.
  SendMessageW(_handle->window(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_EQ(on_icon_thread([](Win32TrayController& c) { return c.icon_adds(); }), 2);
}

TEST_F(TrayHostTest, AFailingUpdateIsDroppedAndTheLoopGoesOn) {
  std::atomic<int> opened{0};
  MenuItem folder =
      MenuItem::make_action("Open Logs & Config Folder", [&](const MenuItem&) { ++opened; });
  folder.is_default = true;
  start({folder});
  test::LineCapture printed;
  // The error arises on the icon's thread, not in this call; the title set next must still get
  // through.
  _handle->set_image(RgbaImage());  // cannot become an icon
  _handle->set_title("still here");
  EXPECT_EQ(on_icon_thread([](Win32TrayController& c) { return c.tooltip(); }), L"still here");
  // Reported as one line through the printer, which the log file follows.
  EXPECT_EQ(printed.wait_for("Tray icon: "),
            "Tray icon: ImageError: cannot make the tray icon: the image has no pixels");

  // A menu that cannot be built leaves the one there is.
  _producer_fails = true;
  _handle->update_menu();
  // menu_builds() counts successful builds alone, so it stays at 1 though the producer was asked a
  // second time.
  EXPECT_EQ(on_icon_thread([](Win32TrayController& c) { return c.menu_builds(); }), 1);
  ASSERT_TRUE(on_icon_thread([](Win32TrayController& c) { return c.icon_version4(); }))
      << "the shell did not take NOTIFYICON_VERSION_4";
  icon_event(NIN_SELECT);  // a click
  EXPECT_TRUE(wait_for([&] { return opened.load() == 1; }));
  icon_event(NIN_KEYSELECT);  // Return or Space on the icon
  EXPECT_TRUE(wait_for([&] { return opened.load() == 2; }));
  // The mouse message that comes with a click runs nothing a second time.
  icon_event(WM_LBUTTONUP);
  on_icon_thread([](Win32TrayController&) { return 0; });
  EXPECT_EQ(opened.load(), 2);
}

TEST_F(TrayHostTest, StopAndCloseEndTheLoopAndLaterCallsDoNothing) {
  for (bool by_close : {false, true}) {
    SCOPED_TRACE(by_close ? "WM_CLOSE" : "stop()");
    // Both passes share one fixture, so the thread is joined before start() assigns the next one.
    start();
    if (by_close) {
      PostMessageW(_handle->window(), WM_CLOSE, 0, 0);
    } else {
      _handle->stop();
    }
    _thread.join();
    EXPECT_TRUE(_ended.load());
    // post() returns false once the loop has ended and drops the closure, which would FAIL if it
    // ran.
    EXPECT_FALSE(_handle->post([](Win32TrayController&) { FAIL(); }));
    _handle->notify("late", "ignored");  // must not crash
    // Reset for the next pass, whose check would otherwise succeed on the old value.
    _ended = false;
  }
}

}  // namespace
}  // namespace pelorin
