// The Qt layer on the offscreen platform: menu rendering, calls from other threads, balloons,
// the window shown while there is no tray host, and the weather location window against a
// local geocoding server.
#include <gtest/gtest.h>
#include <httplib.h>

#include <QAction>
#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSet>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <atomic>
#include <thread>

#include "tray_app/qt/elided_label.h"
#include "tray_app/qt/qt_tray_icon.h"
#include "tray_app/qt/weather_prompt_dialog.h"
#include "tray_app/weather_sampler_locations.h"
#include "unit/tray/tray_app_fixture.h"

namespace pelorin {
namespace {

using test::defaults_with;

// Polls pred every 10 ms on the calling thread. QTest::qWait runs the event loop meanwhile, so
// queued calls from other threads and deferred deletions can arrive. pred is tried before the
// first wait, so a condition that already holds returns without any events being handled. Only the
// waits count towards ms, not the time pred itself takes.
template <typename Pred>
bool spin_until(Pred pred, int ms = 10000) {
  for (int waited = 0; waited < ms; waited += 10) {
    if (pred()) {
      return true;
    }
    QTest::qWait(10);
  }
  // One more try after the last wait: with ms = 2000 there are 200 waits and up to 201 tries.
  return pred();
}

// Looks through this menu's own entries only; an item of a submenu needs a second call on that
// submenu. The first match wins and nullptr means none, so callers that use the result at once
// rely on the item being there.
QAction* action_named(QMenu& menu, const QString& text) {
  for (QAction* a : menu.actions()) {
    // Qt reads a single "&" in a menu text as a shortcut mark, so a literal one is held as "&&".
    // Folding it back lets callers pass the text as the user reads it.
    if (a->text().replace("&&", "&") == text) {
      return a;
    }
  }
  return nullptr;
}

// Puts the real application and the real controller together over a fake world, with a handle
// between them. The application talks to the handle, and the controller asks the application for
// menu items through the callback given in the setup.
class QtTrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app = std::make_shared<PelorinTrayApp>(world->services(DEFAULT_CONFIG));
    TrayIconSetup setup;
    setup.name = "Pelorin";
    setup.image = RgbaImage(64, 64, {0, 230, 75, 255});
    setup.title = "Pelorin v0.1.1 (Starting...)";
    // Reads app through the fixture each time it is called, so app has to be set before the
    // controller can ask for a menu.
    setup.menu = [this] { return app->build_menu_items(); };
    controller = std::make_unique<QtTrayController>(setup);
    handle = std::make_shared<QtTrayIconHandle>(controller.get());
    app->attach_icon(handle);
  }
  void TearDown() override {
    // The handle was made from the controller's raw pointer and lives on in the fixture's shared
    // pointer. It is detached first, so that a later call through it cannot reach a destroyed
    // controller.
    handle->detach();
    controller.reset();
  }

  // Declared first, so it is built before the other members and destroyed after them: lines
  // printed while they start or end are captured too.
  test::PrintCapture prints;
  std::shared_ptr<test::FakeTrayWorld> world = std::make_shared<test::FakeTrayWorld>();
  std::shared_ptr<PelorinTrayApp> app;
  std::unique_ptr<QtTrayController> controller;
  std::shared_ptr<QtTrayIconHandle> handle;
};

TEST_F(QtTrayTest, RendersTheModel) {
  QMenu& menu = *controller->menu();
  QStringList texts;
  for (QAction* a : menu.actions()) {
    // Separators become "-", so that one joined string checks texts, order and grouping together.
    texts << (a->isSeparator() ? QString("-") : a->text().replace("&&", "&"));
  }
  EXPECT_EQ(texts.join("|").toStdString(),
            "\xE2\x97\x8F Status: Disconnected (No Device)|Version: Host v0.1.1 | FW v0.1.1|-|"
            "Display Screen|-|Run Demo Mode|Demo Scroll Interval|Device Settings|-|"
            "Select Serial Port|Reconnect Serial|-|Check for Updates|Start at Login|"
            "Open Logs & Config Folder|-|Exit");
  EXPECT_FALSE(menu.actions()[0]->isEnabled());
  QAction* demo = action_named(menu, "Run Demo Mode");
  ASSERT_NE(demo, nullptr);
  EXPECT_TRUE(demo->isCheckable());
  EXPECT_FALSE(demo->isChecked());
  EXPECT_TRUE(action_named(menu, "Open Logs & Config Folder")->font().bold());
  // No icon text is set here, so Qt derives it from the action's text by stripping the shortcut
  // marks; a lone "&" would be lost on the way.
  EXPECT_EQ(action_named(menu, "Open Logs & Config Folder")->iconText().toStdString(),
            "Open Logs & Config Folder");  // shown with its "&", not as a mnemonic
  QMenu* screens = action_named(menu, "Display Screen")->menu();
  ASSERT_NE(screens, nullptr);
  EXPECT_EQ(screens->actions().size(), 11);
  EXPECT_NE(screens->actions()[0]->actionGroup(), nullptr);  // radio items share a group
  // The first and the last of the 11 entries are compared, indexes 0 and 10, to show that one
  // group spans the list.
  EXPECT_EQ(screens->actions()[0]->actionGroup(), screens->actions()[10]->actionGroup());
  QMenu* intervals = action_named(menu, "Demo Scroll Interval")->menu();
  EXPECT_TRUE(action_named(*intervals, "5 seconds (Default)")->isChecked());
}

TEST_F(QtTrayTest, ActionsRunAndMarksFollowTheState) {
  QAction* demo = action_named(*controller->menu(), "Run Demo Mode");
  demo->trigger();
  // No event loop has run since trigger(), so the command must have been queued within the call
  // itself.
  EXPECT_EQ(test::drain(*app->command_queue()), std::vector<std::string>{"DEMO:ON"});
  // the action asked for a rebuild; it arrives through the event loop
  ASSERT_TRUE(spin_until([&] { return controller->menu_builds() >= 2; }));
  // The menu is asked for again because the mark belongs to the rebuilt one; demo came from the
  // earlier build and is not used after the rebuild.
  EXPECT_TRUE(action_named(*controller->menu(), "Run Demo Mode")->isChecked());
  controller->activate_default();  // activating the icon runs the default item
  EXPECT_EQ(world->folder_opens, 1);
}

TEST_F(QtTrayTest, CallsFromOtherThreadsReachTheGuiThread) {
  // Taken before the worker starts, so that the later comparison counts only rebuilds that follow
  // its calls.
  const int builds = controller->menu_builds();
  std::thread worker([this] {
    app->update_tray_state(ConnectionState::connected, std::string("/dev/ttyUSB0"));
    app->notify("Touch Calibration", "Touch calibration reset to factory defaults.");
  });
  // Joined before the event loop runs again: both calls have to return without waiting for the GUI
  // thread, or this join would never end.
  worker.join();
  ASSERT_TRUE(spin_until([&] { return !controller->shown_notifications().empty(); }));
  EXPECT_EQ(controller->shown_notifications()[0],
            (std::pair<std::string, std::string>{"Touch Calibration",
                                                 "Touch calibration reset to factory defaults."}));
  // The balloon and the rebuild are waited for separately, since seeing one does not prove that
  // the other has been handled.
  ASSERT_TRUE(spin_until([&] { return controller->menu_builds() > builds; }));
  EXPECT_EQ(controller->tray().toolTip().toStdString(),
            "Pelorin v0.1.1 [FW v0.1.1] (Connected: /dev/ttyUSB0)");
  EXPECT_EQ(controller->menu()->actions()[0]->text().toStdString(),
            "\xE2\x97\x8F Status: Connected: /dev/ttyUSB0");
}

// Compared as a whole line by printed(), so the wording here must match the program's output
// exactly.
const std::string NO_TRAY_LINE = "No system tray available: showing the Pelorin window instead.";
const std::string TRAY_LINE = "System tray available: the icon is in the tray.";

// The controller shown with a tray host that the test switches on and off; the host is asked
// every 10 ms, so each change is seen at once.
class FallbackTest : public QtTrayTest {
 protected:
  void SetUp() override {
    QtTrayTest::SetUp();
    // Set before show(), so that the first choice between icon and window already follows
    // tray_host, which starts as false.
    controller->set_tray_probe(
        [this] {
          // The count is the clock that settle() waits on.
          ++probes;
          return tray_host.load();
        },
        10);
    controller->show();
  }
  // Waits until the host has been asked a few more times: by then any change has been acted on.
  void settle() {
    // With 5 probes seen, this waits for the 8th. One probe could already have been under way with
    // the old answer, so a single further one would not be enough. A failed ASSERT here leaves
    // settle() only; the calling test goes on.
    const int seen = probes.load();
    ASSERT_TRUE(spin_until([&] { return probes.load() >= seen + 3; }));
  }
  long printed(const std::string& line) {
    // Held in a local so that begin() and end() belong to the same list.
    const auto lines = prints.lines();
    return std::count(lines.begin(), lines.end(), line);
  }
  FallbackWindow& window() { return controller->window(); }

  // The probe uses these two through the captured fixture. The inherited TearDown destroys the
  // controller, and with it the use of the probe, before they go.
  std::atomic<bool> tray_host{false};
  std::atomic<int> probes{0};
};

// Without a tray host the window stands in for the icon: its menu button holds the tray's
// menu, whose actions run the application's callbacks, and it follows state and balloons.
TEST_F(FallbackTest, WindowCarriesTheTrayMenu) {
  settle();
  ASSERT_TRUE(window().isVisible());
  EXPECT_FALSE(controller->in_tray());
  EXPECT_FALSE(controller->tray().isVisible());
  EXPECT_EQ(printed(NO_TRAY_LINE), 1);
  EXPECT_EQ(window().windowTitle().toStdString(), "Pelorin");
  EXPECT_EQ(window().reason_label()->text().toStdString(), FallbackWindow::NO_TRAY_REASON);
  EXPECT_EQ(window().status_label()->text().toStdString(), "Pelorin v0.1.1 (Starting...)");
  EXPECT_FALSE(window().icon_label()->pixmap().isNull());
  EXPECT_FALSE(window().notice_label()->isVisible());
  // Wrapped text is given the height it needs: nothing is cut off at the bottom.
  EXPECT_LE(window().reason_label()->geometry().bottom(), window().height());
  EXPECT_GE(window().reason_label()->height(),
            window().reason_label()->heightForWidth(window().reason_label()->width()));

  // The same menu object is expected, not a copy, so the window cannot show a state that differs
  // from the tray's.
  ASSERT_EQ(window().menu_button()->menu(), controller->menu());
  const int builds = controller->menu_builds();
  action_named(*window().menu_button()->menu(), "Run Demo Mode")->trigger();
  EXPECT_EQ(test::drain(*app->command_queue()), std::vector<std::string>{"DEMO:ON"});
  ASSERT_TRUE(spin_until([&] { return controller->menu_builds() > builds; }));
  ASSERT_EQ(window().menu_button()->menu(), controller->menu());  // the rebuilt menu
  EXPECT_TRUE(action_named(*window().menu_button()->menu(), "Run Demo Mode")->isChecked());
  // Fetched after the rebuild, so that the submenu belongs to the current menu.
  QMenu* settings = action_named(*window().menu_button()->menu(), "Device Settings")->menu();
  // The choice "40%" has to reach the board as the bare number, SET:BRIGHTNESS:40.
  action_named(*action_named(*settings, "Screen Brightness")->menu(), "40%")->trigger();
  EXPECT_EQ(test::drain(*app->command_queue()), std::vector<std::string>{"SET:BRIGHTNESS:40"});
  action_named(*window().menu_button()->menu(), "Open Logs & Config Folder")->trigger();
  EXPECT_EQ(world->folder_opens, 1);

  std::thread worker([this] {
    app->update_tray_state(ConnectionState::connected, std::string("/dev/ttyUSB0"));
    app->notify("Touch Calibration", "Touch calibration reset to factory defaults.");
  });
  worker.join();
  ASSERT_TRUE(spin_until([&] { return window().notice_label()->isVisible(); }));
  EXPECT_EQ(window().notice_label()->text().toStdString(),
            "Touch Calibration: Touch calibration reset to factory defaults.");
  // Waited for on its own: the notice being visible does not show that the status text has been
  // updated.
  ASSERT_TRUE(spin_until([&] {
    return window().status_label()->text().toStdString() ==
           "Pelorin v0.1.1 [FW v0.1.1] (Connected: /dev/ttyUSB0)";
  }));
  // Checked again now that the notice takes up room: the window must still hold it in full.
  EXPECT_LE(window().notice_label()->geometry().bottom(), window().height());

  // Closing leaves a way back: the window is minimised, and the program goes on.
  window().close();
  // Qt counts a minimised window as visible, so this tells it from a hidden one, and the next
  // check tells it from one left open.
  EXPECT_TRUE(window().isVisible());
  EXPECT_TRUE(window().isMinimized());
  // Further probes with the host still absent must neither hide the window nor log the line again.
  settle();
  EXPECT_TRUE(window().isVisible());
  EXPECT_EQ(printed(NO_TRAY_LINE), 1);
}

// A tray host that appears takes the icon and the window goes; when it goes the window comes
// back, in front even if it was minimised. Each change is logged once.
TEST_F(FallbackTest, MovesIntoATrayAndBack) {
  settle();
  ASSERT_TRUE(window().isVisible());
  window().close();  // minimised

  tray_host = true;
  ASSERT_TRUE(spin_until([&] { return controller->in_tray(); }));
  // in_tray() is already true here; the extra probes show that an unchanged answer causes no
  // second log line.
  settle();
  EXPECT_FALSE(window().isVisible());
  EXPECT_TRUE(controller->tray().isVisible());
  EXPECT_EQ(printed(TRAY_LINE), 1);
  EXPECT_EQ(printed(NO_TRAY_LINE), 1);
  app->notify("Weather Location", "Weather set to Lodz.");  // a balloon of the tray now
  ASSERT_TRUE(spin_until([&] { return controller->shown_notifications().size() == 1; }));
  // The window is hidden now, so isVisible() would be false whatever the label's state.
  // isVisibleTo() asks whether the label would show if its window did.
  EXPECT_FALSE(window().notice_label()->isVisibleTo(&window()));

  tray_host = false;
  ASSERT_TRUE(spin_until([&] { return !controller->in_tray(); }));
  settle();
  EXPECT_TRUE(window().isVisible());
  EXPECT_FALSE(window().isMinimized());
  EXPECT_FALSE(controller->tray().isVisible());
  // Once at the start and once on the return, against a single line for the move into the tray.
  EXPECT_EQ(printed(NO_TRAY_LINE), 2);
  EXPECT_EQ(printed(TRAY_LINE), 1);
}

// With a tray host from the start the window never shows.
TEST_F(QtTrayTest, TrayHostFromTheStartShowsNoWindow) {
  controller->set_tray_probe([] { return true; }, 10);
  controller->show();
  // Checked without running the event loop: show() itself must ask the host and choose, or the
  // window could flash up first.
  EXPECT_TRUE(controller->in_tray());
  EXPECT_TRUE(controller->tray().isVisible());
  EXPECT_FALSE(controller->window().isVisible());
  EXPECT_TRUE(prints.wait_for(TRAY_LINE, 1.0));
}

// Finds prompts among the application's top-level widgets. The visibility test leaves out a closed
// window that still waits for its deletion. The pointers hold only until a prompt is closed and
// events run, so callers ask again each time.
std::vector<WeatherPromptDialog*> open_prompts() {
  std::vector<WeatherPromptDialog*> found;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* prompt = qobject_cast<WeatherPromptDialog*>(w); prompt && prompt->isVisible()) {
      found.push_back(prompt);
    }
  }
  return found;
}

// "Set Weather Location..." from the menu, which runs on the GUI thread, and from a thread of
// its own: the window opens, or a window that cannot be made is reported in a balloon.
TEST_F(QtTrayTest, WeatherPromptOpensOrReportsWhyNot) {
  QMenu* settings = action_named(*controller->menu(), "Device Settings")->menu();
  ASSERT_NE(settings, nullptr);
  action_named(*settings, "Set Weather Location...")->trigger();
  // No wait is needed: the menu action runs on this thread and opens the window before trigger()
  // returns.
  ASSERT_EQ(open_prompts().size(), 1u);
  std::thread opener([this] { app->on_set_weather_location(); });
  // The event loop runs before the join here, because the window has to be made on this thread.
  // Joining first would hang if the opener waits for that.
  ASSERT_TRUE(spin_until([] { return open_prompts().size() == 2; }));
  opener.join();
  // open_prompts() returns its own list, so closing windows does not disturb the loop.
  for (WeatherPromptDialog* prompt : open_prompts()) {
    prompt->close();
  }
  EXPECT_TRUE(controller->shown_notifications().empty());

  // Stands in for a window that cannot be made. The exception's text must come out at the end of
  // the balloon, after "Could not open the city prompt: ".
  controller->set_prompt_factory([](const std::shared_ptr<WeatherPromptLogic>&) -> QWidget* {
    throw std::runtime_error("no display");
  });
  const std::pair<std::string, std::string> balloon{"Weather Location",
                                                    "Could not open the city prompt: no display"};
  action_named(*settings, "Set Weather Location...")->trigger();
  ASSERT_TRUE(spin_until([&] { return controller->shown_notifications().size() == 1; }));
  EXPECT_EQ(controller->shown_notifications()[0], balloon);
  std::thread failing_opener([this] { app->on_set_weather_location(); });
  ASSERT_TRUE(spin_until([&] { return controller->shown_notifications().size() == 2; }));
  failing_opener.join();
  EXPECT_EQ(controller->shown_notifications()[1], balloon);
  EXPECT_TRUE(open_prompts().empty());
}

TEST_F(QtTrayTest, UpdateBalloonFromACheckThread) {
  UpdateInfo info;
  info.host_update_available = true;
  info.current_host = "0.1.1";
  info.latest_host = "0.2.0";
  // Filled in and stored before the click, since the check may read it from its own thread at
  // once.
  world->update_result = info;
  app->on_check_updates_clicked();
  ASSERT_TRUE(spin_until([&] { return !controller->shown_notifications().empty(); }));
  EXPECT_EQ(controller->shown_notifications()[0].second,
            "Host 0.1.1 -> 0.2.0\nRight-click tray icon to download.");
  // The update entry is waited for by name; a null pointer from action_named() counts as not yet.
  ASSERT_TRUE(spin_until([&] {
    return action_named(*controller->menu(), "\xE2\xAC\x86 Host App Update (0.1.1 -> 0.2.0)");
  }));
}

// A local geocoding service: three matches for "Lodz", none for anything else, 500 for "Boom".
class GeocodingServer {
 public:
  // Starts the service and returns only once it is running. The handlers run on the server's
  // threads, which is why searches is atomic.
  GeocodingServer() {
    _server.Get("/v1/search", [this](const httplib::Request& req, httplib::Response& res) {
      // Counted before the name is looked at, so failed and empty searches count as well.
      ++searches;
      const std::string name = req.get_param_value("name");
      if (name == "Boom") {
        res.status = 500;
        return;
      }
      // Any name beginning with "Lodz" matches, including the very long one of the width test. The
      // 150 ms delay leaves time to see the searching state.
      if (name.rfind("Lodz", 0) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        res.set_content(
            R"({"results":[)"
            R"({"name":"Lodz","latitude":51.77058,"longitude":19.47395,"admin1":"Lodz Voivodeship","country":"Poland"},)"
            R"({"name":"Lodz","latitude":52.5,"longitude":16.1,"country":"Poland"},)"
            R"({"name":"Lodzia","latitude":-1.25,"longitude":36.8,"country":"Kenya"}]})",
            "application/json");
        return;
      }
      // Long enough for a test to edit the entry while the search still runs.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // The reply has no "results" field at all, which must be taken as no match and not as a
      // failure.
      res.set_content(R"({"generationtime_ms":0.1})", "application/json");
    });
    _server.Get("/v1/ip/geo.json", [](const httplib::Request&, httplib::Response& res) {
      // The coordinates are strings here, while the search reply gives numbers.
      res.set_content(R"({"latitude":"51.1","longitude":"17.0","city":"Wroclaw"})",
                      "application/json");
    });
    // Bound before the thread starts, so the free port that was picked is known when base() is
    // first asked.
    _port = _server.bind_to_any_port("127.0.0.1");
    _thread = std::thread([this] { _server.listen_after_bind(); });
    while (!_server.is_running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~GeocodingServer() {
    // Ends listen_after_bind(); without it the join below would never return.
    _server.stop();
    _thread.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(_port); }
  std::atomic<int> searches{0};

 private:
  httplib::Server _server;
  int _port = 0;
  std::thread _thread;
};

class PromptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the sampler is made, so that its requests go to the local server and not to the
    // public services.
    for (const char* name : {"PELORIN_GEOCODING_BASE_URL", "PELORIN_GEOLOCATION_BASE_URL",
                             "PELORIN_FORECAST_BASE_URL"}) {
      setenv(name, server.base().c_str(), 1);
    }
    // Saving keeps the configuration in memory and reports success, so no file is written.
    config = std::make_shared<SharedConfig>(DEFAULT_CONFIG, [this](const Config& c) {
      std::lock_guard lock(mutex);
      saved = c;
      return true;
    });
    sampler = std::make_shared<WeatherSampler>(
        config, [this](const std::string& status, const std::string& message) {
          std::lock_guard lock(mutex);
          statuses.emplace_back(status, message);
        });
    locations = std::make_shared<WeatherSamplerLocations>(sampler);
  }
  void TearDown() override {
    // The sampler's callback writes to members declared after it, which are destroyed before it.
    // Its work has to be over by then, and also before the addresses are unset below.
    sampler->wait_until_idle(10.0);
    for (const char* name : {"PELORIN_GEOCODING_BASE_URL", "PELORIN_GEOLOCATION_BASE_URL",
                             "PELORIN_FORECAST_BASE_URL"}) {
      unsetenv(name);
    }
  }
  // Opens a prompt wired to the fixture. With ready false the logic is given no location service,
  // as when the weather service has not started. locations is read at each request, so a test may
  // exchange it before opening.
  WeatherPromptDialog* open(std::string city, bool ready = true) {
    auto logic = std::make_shared<WeatherPromptLogic>(
        [this, ready]() -> std::shared_ptr<WeatherLocations> {
          return ready ? locations : nullptr;
        },
        [this](const std::string& t, const std::string& m) {
          std::lock_guard lock(mutex);
          notes.emplace_back(t, m);
        },
        std::move(city));
    // Made without a parent or an owning pointer, since the window deletes itself on close.
    auto* dialog = new WeatherPromptDialog(logic);
    open_windows.insert(dialog);
    // The destroyed signal comes from the QObject destructor, when the dialog part is already
    // gone, so the pointer serves only as a key here.
    QObject::connect(dialog, &QObject::destroyed, [this, dialog] { open_windows.remove(dialog); });
    dialog->show();
    return dialog;
  }
  static std::string status(WeatherPromptDialog* d) {
    return d->status_label()->text().toStdString();
  }
  // Whether the window has been deleted (it deletes itself on close).
  bool gone(WeatherPromptDialog* d) { return !open_windows.contains(d); }
  // Clears the entry first, then sends real key presses, so the widget sees the input as it would
  // from a user.
  void type(WeatherPromptDialog* d, const char* text) {
    d->entry()->clear();
    QTest::keyClicks(d->entry(), text);
  }

  // Declared first and so destroyed last: the server still answers while the sampler and its
  // locations are taken down.
  GeocodingServer server;
  // Holds addresses only; gone() looks a pointer up without touching the window behind it.
  QSet<WeatherPromptDialog*> open_windows;
  // Guards saved, statuses and notes, which callbacks may write from other threads.
  std::mutex mutex;
  std::shared_ptr<SharedConfig> config;
  std::shared_ptr<WeatherSampler> sampler;
  std::shared_ptr<WeatherLocations> locations;
  Config saved;
  std::vector<std::pair<std::string, std::string>> statuses;
  std::vector<std::pair<std::string, std::string>> notes;
};

TEST_F(PromptTest, LayoutAndFocus) {
  WeatherPromptDialog* d = open("Lodz, Lodz Voivodeship, Poland");
  EXPECT_EQ(d->windowTitle().toStdString(), "Set Weather Location");
  EXPECT_TRUE(d->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(d->height(), 300);
  EXPECT_EQ(d->width(), 460);
  EXPECT_EQ(d->minimumHeight(), d->maximumHeight());  // height fixed, width free
  EXPECT_EQ(status(d), "If several matches are found, select the correct city below.");
  EXPECT_EQ(d->status_label()->shown_text(), d->status_label()->text());  // fits: not cut
  EXPECT_EQ(d->entry()->text().toStdString(), "Lodz, Lodz Voivodeship, Poland");
  // The selection is made once the window is up, through the event loop, so it is polled for up to
  // 200 steps.
  ASSERT_TRUE(spin_until([&] { return d->entry()->hasSelectedText(); }, 2000));
  EXPECT_EQ(d->entry()->selectedText(), d->entry()->text());  // typing replaces the city
  d->close();
}

TEST_F(PromptTest, SearchSelectAndApply) {
  WeatherPromptDialog* d = open("");
  type(d, "Lodz");
  QTest::keyClick(d->entry(), Qt::Key_Return);
  QTest::keyClick(d->entry(), Qt::Key_Return);  // a second press finds "Look up" disabled
  EXPECT_EQ(status(d), "Searching for 'Lodz'...");
  EXPECT_FALSE(d->lookup_button()->isEnabled());
  // The button is disabled for the length of a search, so its return marks the end.
  ASSERT_TRUE(spin_until([&] { return d->lookup_button()->isEnabled(); }));
  // One request for two presses of Return.
  EXPECT_EQ(server.searches.load(), 1);
  EXPECT_EQ(status(d), "Found 3 match(es). Select the correct location.");
  ASSERT_EQ(d->results()->count(), 3);
  // The label rounds to three decimals: 51.77058 becomes 51.771 and 19.47395 becomes 19.474.
  EXPECT_EQ(d->results()->item(0)->text().toStdString(),
            "Lodz, Lodz Voivodeship, Poland (51.771, 19.474)");
  // This match has no "admin1", so the region is left out without a stray comma, and 52.5 is
  // padded to 52.500.
  EXPECT_EQ(d->results()->item(1)->text().toStdString(), "Lodz, Poland (52.500, 16.100)");
  // The first match is preselected, so "Use" below works without a click in the list.
  EXPECT_EQ(d->results()->currentRow(), 0);
  QTest::mouseClick(d->use_button(), Qt::LeftButton);
  ASSERT_TRUE(spin_until([&] { return gone(d); }));  // closed at once
  // The window closes before the choice has been fully applied, so the configuration is read only
  // once the sampler is idle.
  ASSERT_TRUE(sampler->wait_until_idle(10.0));
  EXPECT_EQ(config->get("weather_city"), Config("Lodz, Lodz Voivodeship, Poland"));
  // The stored value keeps the service's full precision, not the rounded 51.771 of the label.
  EXPECT_EQ(config->get("weather_lat"), Config(51.77058));
}

TEST_F(PromptTest, StatusTextsOfTheOtherPaths) {
  WeatherPromptDialog* d = open("");
  // Blanks alone count as no name and must start no search.
  type(d, "   ");
  QTest::mouseClick(d->lookup_button(), Qt::LeftButton);
  EXPECT_EQ(status(d), "Enter a city name first.");
  QTest::mouseClick(d->use_button(), Qt::LeftButton);
  EXPECT_EQ(status(d), "Select a city from the results first.");
  EXPECT_FALSE(gone(d));
  type(d, "Boom");
  QTest::keyClick(d->entry(), Qt::Key_Return);
  ASSERT_TRUE(spin_until([&] { return d->lookup_button()->isEnabled(); }));
  EXPECT_EQ(status(d).rfind("City lookup failed: ", 0), 0u) << status(d);
  type(d, "Nowhere");
  QTest::keyClick(d->entry(), Qt::Key_Return);
  type(d, "Nowhere edited");  // edited while the search runs: the message quotes the edit
  ASSERT_TRUE(spin_until([&] { return d->lookup_button()->isEnabled(); }));
  EXPECT_EQ(status(d), "No matching cities found for 'Nowhere edited'.");
  // "Boom" and "Nowhere" made one request each; the blank entry and the edit made none.
  EXPECT_EQ(server.searches.load(), 2);
  d->close();
}

// A search service whose every search fails with a long text, as a failing connection gives.
class LongFailureLocations : public WeatherLocations {
 public:
  std::vector<Location> find_locations(const std::string& city) override {
    throw std::runtime_error("Cannot reach the city search for '" + city +
                             "': " + std::string(300, 'x'));
  }
  // No search here yields a location, so there is nothing to apply.
  void set_location(const Location&) override {}
};

// Status texts run as long as the city or the failure's text; the window keeps its width.
TEST_F(PromptTest, LongStatusKeepsTheWidth) {
  struct Case {
    std::string city;
    std::string status_start;
    bool failing_service;
  };
  // The first city has 204 characters and is checked while its search runs; the other two are
  // checked once the failure has arrived.
  for (const Case& c : {Case{"Lodz" + std::string(200, 'z'), "Searching for 'Lodz", false},
                        Case{"Boom", "City lookup failed: HTTP Error 500", false},
                        Case{"Lodz", "City lookup failed: Cannot reach", true}}) {
    if (c.failing_service) {
      // Replaces the service for every later open() in this test, so the case that needs it comes
      // last.
      locations = std::make_shared<LongFailureLocations>();
    }
    WeatherPromptDialog* d = open("");
    type(d, c.city.c_str());
    QTest::keyClick(d->entry(), Qt::Key_Return);
    // Only failure texts need the search to end. The searching text must be checked before the
    // reply, which the server holds back for 150 ms, longer than the 50 ms wait below.
    if (c.status_start.rfind("City lookup failed", 0) == 0) {
      ASSERT_TRUE(spin_until([&] { return d->lookup_button()->isEnabled(); }));
    }
    ASSERT_EQ(status(d).rfind(c.status_start, 0), 0u) << status(d);
    d->layout()->activate();
    QTest::qWait(50);  // any resize the layout asked for has been applied
    EXPECT_EQ(d->width(), 460) << status(d);
    EXPECT_LE(d->minimumWidth(), 460) << status(d);
    EXPECT_LE(d->status_label()->geometry().right(), d->width()) << status(d);
    // Cut where the label ends, with the mark that more follows.
    const QString shown = d->status_label()->shown_text();
    EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
    EXPECT_LE(QFontMetrics(d->status_label()->font()).horizontalAdvance(shown),
              d->status_label()->contentsRect().width());
    // Lets the first case's search finish before its window closes; for the failures the button is
    // already enabled.
    ASSERT_TRUE(spin_until([&] { return d->lookup_button()->isEnabled(); }));
    d->close();
  }
}

TEST_F(PromptTest, NotReadyAndCancelling) {
  WeatherPromptDialog* d = open("Lodz", false);
  QTest::keyClick(d->entry(), Qt::Key_Return);
  EXPECT_EQ(status(d), "Weather service is not ready yet.");
  // The missing service is noticed before any request is sent.
  EXPECT_EQ(server.searches.load(), 0);
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(notes.size(), 1u);
    // The balloon adds "Try again shortly." to what the status line says.
    EXPECT_EQ(notes[0],
              (std::pair<std::string, std::string>{
                  "Weather Location", "Weather service is not ready yet. Try again shortly."}));
  }
  QTest::keyClick(d, Qt::Key_Escape);
  ASSERT_TRUE(spin_until([&] { return gone(d); }));

  // Closed during a search: the search finishes unseen and nothing is applied.
  WeatherPromptDialog* e = open("Lodz");
  QTest::mouseClick(e->lookup_button(), Qt::LeftButton);
  QTest::mouseClick(e->cancel_button(), Qt::LeftButton);
  ASSERT_TRUE(spin_until([&] { return gone(e); }));
  // Longer than the 150 ms the server takes for "Lodz", so the reply has had time to arrive and be
  // dropped.
  QTest::qWait(400);
  EXPECT_FALSE(config->get("weather_city").has_value());
}

}  // namespace
}  // namespace pelorin

// The tests have their own main because widgets need a QApplication that exists before the first
// test and outlives the last.
int main(int argc, char** argv) {
  // Only a default: a platform set in the environment is kept, for instance to watch the windows
  // on a real display. QApplication reads the variable when it is built, so this has to come
  // first.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  // Takes Qt's own options out of argc and argv before GoogleTest reads what is left.
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
