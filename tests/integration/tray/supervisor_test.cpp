// The connection supervisor against boards on real pseudo-terminals, with the real session
// loop, and on a driven clock for the back-off.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "fakes/fake_roles.h"
#include "fakes/manual_clock.h"
#include "fakes/pty_board.h"
#include "listener/link/session_loop.h"
#include "platform/serial_port.h"
#include "unit/tray/tray_app_fixture.h"

namespace pelorin {
namespace {

using test::defaults_with;

// Runs the icon "loop" until the application stops it.
class WaitingHost : public TrayHost {
 public:
  explicit WaitingHost(std::shared_ptr<test::RecordingIcon> icon) : _icon(std::move(icon)) {}
  void run(const TrayIconSetup& setup,
           const std::function<void(std::shared_ptr<TrayIcon>)>& created) override {
    title = setup.title;
    menu_items = setup.menu().size();
    created(_icon);
    std::unique_lock lock(_icon->mutex);
    // The predicate tests the stop count, so a stop that arrives during created(), before this
    // wait begins, is not missed. The lock is taken only after created() has returned.
    _icon->changed.wait(lock, [this] { return _icon->stops > 0; });
  }
  std::string title;
  std::size_t menu_items = 0;

 private:
  std::shared_ptr<test::RecordingIcon> _icon;
};

// The supervisor's clock: records every wait and returns at once, moving its time on by the
// wait; the test acts after a number of waits.
class DrivenClock : public Clock {
 public:
  double now() override { return _time.now(); }
  // Moves the time on without adding to waits, so the lists the tests compare hold only waits made
  // on an event.
  void sleep(double seconds) override { _time.advance(seconds); }
  // Returns what the event says after on_wait has run, so an exit requested by the callback is
  // reported by that same wait. A test that exits at n == 8 therefore expects exactly eight
  // entries in waits.
  bool wait(const Event& event, double seconds) override {
    std::lock_guard lock(mutex);
    waits.push_back(seconds);
    _time.advance(seconds);
    if (on_wait) {
      // The count includes the current wait, so n starts at 1, and the time has already moved on.
      // The mutex is held here and is not recursive: a callback must not lock it or wait on this
      // clock.
      on_wait(waits.size());
    }
    return event.is_set();
  }
  std::mutex mutex;
  std::vector<double> waits;
  std::function<void(std::size_t)> on_wait;

 private:
  ManualClock _time;
};

class SupervisorTest : public ::testing::Test {
 protected:
  TrayServices services(Config cfg) {
    TrayServices s = tray->services(std::move(cfg));
    s.build_parts = [this](const std::shared_ptr<SharedConfig>&, const LocationStatusCallback&) {
      SupervisorParts parts;
      parts.deps = roles.deps();
      parts.deps.client_version_callback = {};
      parts.deps.event_callback = {};
      parts.deps.command_queue = nullptr;
      parts.stop_samplers = [this] { samplers_stopped = true; };
      return parts;
    };
    s.open_serial = [](const std::string& port, double timeout) {
      return platform::open_serial_port(port, 460800, timeout);
    };
    s.run_session = [](platform::SerialPort& ser, const SessionDeps& deps, const Event* stop,
                       const Event* reconnect) { run_session(ser, deps, stop, reconnect); };
    s.auto_detect_port = [this]() -> std::optional<std::string> {
      std::lock_guard lock(tray->mutex);
      return detected;
    };
    return s;
  }

  // For tests with a real board: the application runs on its own thread. app and host are set
  // before the thread starts because its lambda reads both. Tests on the driven clock call
  // worker_loop() directly on the test thread instead.
  void start(Config cfg) {
    app = std::make_shared<PelorinTrayApp>(services(std::move(cfg)));
    host = std::make_unique<WaitingHost>(icon);
    runner = std::thread([this] { app->run(*host); });
  }

  // The exit request must come before the join, because run() blocks in the host until the icon is
  // stopped. A test may call this itself and TearDown calls it again, so on_exit() has to accept
  // repeated calls; the join is skipped the second time.
  void exit_and_join() {
    if (app) {
      app->on_exit();
    }
    if (runner.joinable()) {
      runner.join();
    }
  }

  // Also runs after a failed ASSERT has left the test body early. Without the join, destroying a
  // thread that is still joinable would end the whole test program.
  void TearDown() override { exit_and_join(); }

  // Declared first, so it is constructed before the other members and destroyed after them.
  test::PrintCapture prints;
  std::shared_ptr<test::FakeTrayWorld> tray = std::make_shared<test::FakeTrayWorld>();
  fakes::FakeWorld roles;
  std::shared_ptr<test::RecordingIcon> icon = std::make_shared<test::RecordingIcon>();
  std::unique_ptr<WaitingHost> host;
  std::shared_ptr<PelorinTrayApp> app;
  std::thread runner;
  // No value means that no port was found. Once a worker runs, access goes through tray->mutex.
  std::optional<std::string> detected;
  std::atomic<bool> samplers_stopped{false};
};

// Opening fails the way an absent port does.
std::unique_ptr<platform::SerialPort> absent_port(const std::string& port, double) {
  throw platform::SerialOpenError("could not open port " + port + ": No such file or directory");
}

TEST_F(SupervisorTest, QueuedLinesThenSettingsAfterTheGreeting) {
  fakes::PtyBoard board;
  app = nullptr;
  start(defaults_with({{"port", board.slave_path()}, {"brightness", 60}, {"bg_color", "#1e293b"}}));
  app->send_device_command("GOTO:5");  // queued while no session runs
  // The rotation line is the last of the settings, so its arrival means the whole block is in. The
  // result is the line's index, which is why the other tests can use the same wait as their sign
  // that a board is set up.
  const auto last = board.wait_for_line("SET:ROTATE_180:");
  ASSERT_TRUE(last.has_value());
  const auto lines = board.lines();
  EXPECT_EQ(lines[0], "HOST:HELLO");
  const auto go = board.wait_for_line("GOTO:5");
  ASSERT_TRUE(go.has_value());
  // The block is six lines long and ends at *last. With the greeting at 0 and GOTO:5 at 1, the
  // settings take 2 to 7, so *last is 7 and first is 2.
  const std::size_t first = *last - 5;
  EXPECT_LT(*go, first);
  // Only the port, brightness and background colour are configured here; the other values come
  // from the defaults. The colour is configured in lower case and must reach the board in upper
  // case.
  EXPECT_EQ(
      std::vector<std::string>(lines.begin() + static_cast<long>(first),
                               lines.begin() + static_cast<long>(*last) + 1),
      (std::vector<std::string>{"DEMO:INTERVAL:5000", "SET:BRIGHTNESS:60", "SET:BG_COLOR:#1E293B",
                                "SET:LED_COLOR:#FFFFFF", "SET:SAVE_LOGS:1", "SET:ROTATE_180:0"}));
  EXPECT_TRUE(prints.wait_for("Connected to ESP32 on " + board.slave_path() + "!"));
  EXPECT_TRUE(
      prints.wait_for("Attempting connection on " + board.slave_path() + " (baud=460800)..."));
  EXPECT_EQ(app->get_status_text(), "Connected: " + board.slave_path());
  EXPECT_EQ(host->title, "Pelorin v0.1.1 (Starting...)");
  EXPECT_GT(host->menu_items, 10u);

  // The board reports its version and a screen: the tray follows.
  board.send("VER:0.1.7\nSCREEN:4\n");
  EXPECT_TRUE(prints.wait_for("ESP32 firmware version detected: 0.1.7"));
  // Exit cancels the port at once, so the screen report must be in before it.
  for (int i = 0; i < 400 && app->snapshot().current_screen_id != 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }

  // Exit while connected: the loop ends within a pass and the end steps run.
  const auto before = std::chrono::steady_clock::now();
  exit_and_join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
  EXPECT_LT(seconds, 5.0);  // generous: one pass plus the samplers' stop
  EXPECT_TRUE(samplers_stopped);
  EXPECT_EQ(prints.count("Background daemon worker stopped."), 1u);
  EXPECT_EQ(app->snapshot().current_state, ConnectionState::disconnected);
  // Disconnecting resets the connection state but keeps the last screen the board reported.
  EXPECT_EQ(app->snapshot().current_screen_id, 4);
  EXPECT_EQ(tray->last_save()["last_client_version"], "0.1.7");
  const auto& calls = roles.sampler->calls;
  // Guards the end() - 3 below, which would be undefined on a shorter list. The calls are read
  // after the join, so the worker no longer adds to them.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"process=0", "temps=0", "stats=0"}));
  std::lock_guard lock(tray->mutex);
  EXPECT_EQ(tray->icon_states.front(), "Connecting...");  // the first image, before any state
}

TEST_F(SupervisorTest, BoardTextIsLoggedAndShownEscaped) {
  fakes::PtyBoard board;
  start(defaults_with({{"port", board.slave_path()}}));
  ASSERT_TRUE(board.wait_for_line("SET:ROTATE_180:").has_value());
  // The escape sequence would clear a terminal and \x07 would ring its bell. The version is sent
  // twice, once with a carriage return, to show that the repeat is not logged again.
  board.send("VER:\x1b[2J0.1.8\r\nVER:\x1b[2J0.1.8\nTCAL:DONE:1.8\x07\n");
  // The notification belongs to the last line sent, so the lines before it have been handled by
  // then and the exact counts below can be checked without waiting.
  ASSERT_TRUE(icon->wait_notifications(1));
  EXPECT_TRUE(prints.wait_for("ESP32 firmware version detected: \\x1b[2J0.1.8"));
  EXPECT_EQ(prints.count("ESP32 firmware version: \\x1b[2J0.1.8"), 1u);  // once per connection
  EXPECT_EQ(prints.count("Touch calibration: DONE:1.8\\x07"), 1u);
  EXPECT_EQ(icon->notes().at(0).second, "Calibration saved (accuracy 1.8\\x07 px).");
  for (const auto& line : prints.lines()) {
    EXPECT_EQ(line.find_first_of("\x1b\x07"), std::string::npos) << line;
  }
}

TEST_F(SupervisorTest, ReconnectRequestOpensANewSession) {
  fakes::PtyBoard board;
  start(defaults_with({{"port", board.slave_path()}}));
  ASSERT_TRUE(board.wait_for_line("SET:ROTATE_180:").has_value());
  // Taken before the click. A later mark could already lie past the new greeting, and with no mark
  // the search would find the first session's greeting at once.
  const std::size_t mark = board.line_count();
  app->on_reconnect_clicked();
  EXPECT_TRUE(prints.wait_for("Immediate reconnection requested."));
  const auto hello = board.wait_for_line("HOST:HELLO", mark);
  ASSERT_TRUE(hello.has_value());
  // Searching from the new greeting keeps the first session's settings from satisfying the wait.
  EXPECT_TRUE(board.wait_for_line("SET:ROTATE_180:", *hello).has_value());
}

// "Reconnect Serial" while the board settles after the opening: only the session that then runs
// is told as connected, and the board gets the settings once.
TEST_F(SupervisorTest, ReconnectDuringTheSettleConnectsOnceWithOneSetOfSettings) {
  fakes::PtyBoard board;
  TrayServices s = services(defaults_with({{"port", board.slave_path()}}));
  std::atomic<int> opens{0};
  s.open_serial = [this, &opens](const std::string& port, double timeout) {
    auto opened = platform::open_serial_port(port, 460800, timeout);
    if (++opens == 1) {
      app->on_reconnect_clicked();  // the click lands in the settle that follows
    }
    return opened;
  };
  app = std::make_shared<PelorinTrayApp>(std::move(s));
  host = std::make_unique<WaitingHost>(icon);
  runner = std::thread([this] { app->run(*host); });
  ASSERT_TRUE(board.wait_for_line("SET:ROTATE_180:").has_value());
  // Whatever the first opening queued is ahead of this line.
  app->send_device_command("GOTO:2");
  ASSERT_TRUE(board.wait_for_line("GOTO:2").has_value());
  const auto lines = board.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "SET:ROTATE_180:0"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "SET:BRIGHTNESS:100"), 1);
  EXPECT_EQ(prints.count("Connected to ESP32 on " + board.slave_path() + "!"), 1u);
  EXPECT_EQ(prints.count("Immediate reconnection requested."), 1u);
  EXPECT_EQ(opens.load(), 2);
}

// A reconnect request just after the settle: the session ends before its first pass, with the
// settings still queued. The next session sends those, and no second set.
TEST_F(SupervisorTest, SessionEndedBeforeItsFirstPassLeavesOneSetOfSettings) {
  fakes::PtyBoard board;
  TrayServices s = services(defaults_with({{"port", board.slave_path()}}));
  std::atomic<int> sessions{0};
  s.run_session = [this, &sessions](platform::SerialPort& ser, const SessionDeps& deps,
                                    const Event* stop, const Event* reconnect) {
    if (++sessions == 1) {
      app->on_reconnect_clicked();
      return;  // the loop sees the request at the top of its first pass
    }
    run_session(ser, deps, stop, reconnect);
  };
  app = std::make_shared<PelorinTrayApp>(std::move(s));
  host = std::make_unique<WaitingHost>(icon);
  runner = std::thread([this] { app->run(*host); });
  ASSERT_TRUE(board.wait_for_line("SET:ROTATE_180:").has_value());
  app->send_device_command("GOTO:2");
  ASSERT_TRUE(board.wait_for_line("GOTO:2").has_value());
  const auto lines = board.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "SET:ROTATE_180:0"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "DEMO:INTERVAL:5000"), 1);
  EXPECT_EQ(sessions.load(), 2);
}

// A board that boots late or resets while the port stays open says REQ:INIT: it gets the
// settings again, after the greeting that answers, with what it reported of itself (an interval
// of 500 ms, kept as it is), and once only. The next start pushes that interval too.
TEST_F(SupervisorTest, EveryInitGetsTheSettingsAgainAsTheBoardLeftThem) {
  fakes::PtyBoard board;
  start(defaults_with({{"port", board.slave_path()}, {"brightness", 40}}));
  const auto first = board.wait_for_line("SET:ROTATE_180:");
  ASSERT_TRUE(first.has_value());
  board.send("DBG:DEMO_INTERVAL=500\nREQ:INIT\n");
  const auto second = board.wait_for_line("SET:ROTATE_180:", *first + 1);
  ASSERT_TRUE(second.has_value());
  const auto greeting = board.wait_for_line("HOST:HELLO", *first + 1);
  ASSERT_TRUE(greeting.has_value());
  EXPECT_LT(*greeting, *second - 5);
  const std::vector<std::string> six = {"DEMO:INTERVAL:500",    "SET:BRIGHTNESS:40",
                                        "SET:BG_COLOR:#000000", "SET:LED_COLOR:#FFFFFF",
                                        "SET:SAVE_LOGS:1",      "SET:ROTATE_180:0"};
  auto lines = board.lines();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(*second) - 5,
                                     lines.begin() + static_cast<long>(*second) + 1),
            six);
  EXPECT_EQ(app->snapshot().demo_interval, 500);
  EXPECT_EQ(tray->last_save()["demo_interval"], 500);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a second set would be out
  lines = board.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "SET:ROTATE_180:0"), 2);
  exit_and_join();

  Config saved = tray->last_save();
  fakes::PtyBoard next;
  saved["port"] = next.slave_path();
  icon = std::make_shared<test::RecordingIcon>();  // the first one was stopped by the exit
  start(saved);
  const auto pushed = next.wait_for_line("DEMO:INTERVAL:");
  ASSERT_TRUE(pushed.has_value());
  EXPECT_EQ(next.lines()[*pushed], "DEMO:INTERVAL:500");
  EXPECT_EQ(prints.count("Ignoring the stored demo_interval 500: not a whole number from 1000 "
                         "to 3600000; using 5000"),
            0u);
}

// The machine's sleep closes the port; waking reconnects at once and the board is set up again.
TEST_F(SupervisorTest, SleepClosesThePortAndWakingReconnects) {
  fakes::PtyBoard board;
  start(defaults_with({{"port", board.slave_path()}}));
  ASSERT_TRUE(board.wait_for_line("SET:ROTATE_180:").has_value());
  app->supervisor().suspend();
  EXPECT_TRUE(prints.wait_for("The PC is going to sleep: serial port closed."));
  EXPECT_EQ(app->get_status_text(), "Disconnected (No Device)");
  // Going to sleep ends the session by its own path, not as a reconnect request from the user.
  EXPECT_EQ(prints.count("Immediate reconnection requested."), 0u);
  // The port is closed and resume() has not been called, so every line after this mark belongs to
  // the new session.
  const std::size_t mark = board.line_count();
  app->supervisor().resume();
  EXPECT_TRUE(prints.wait_for("The PC woke up: reconnecting."));
  const auto hello = board.wait_for_line("HOST:HELLO", mark);
  ASSERT_TRUE(hello.has_value());
  EXPECT_TRUE(board.wait_for_line("SET:ROTATE_180:", *hello).has_value());
  EXPECT_EQ(prints.count("Connected to ESP32 on " + board.slave_path() + "!"), 2u);
}

TEST_F(SupervisorTest, AutoDetectionAndPortChoice) {
  fakes::PtyBoard first;
  fakes::PtyBoard second;
  detected = first.slave_path();
  // The second port has no description, so its menu label is the bare path that the check below
  // expects.
  tray->ports = {{first.slave_path(), std::string("USB-SERIAL CH340"), {}, {}},
                 {second.slave_path(), std::nullopt, {}, {}}};
  start(defaults_with({{"port", "auto"}}));
  ASSERT_TRUE(first.wait_for_line("SET:ROTATE_180:").has_value());
  EXPECT_EQ(app->get_status_text(), "Connected: " + first.slave_path());
  // The user picks the second port in the menu.
  const auto items = app->build_menu_items();
  for (const auto& item : items) {
    if (item.label == "Select Serial Port") {
      // The last entry of the submenu is the last port listed. Its label is checked before its
      // action runs, so a changed menu order fails here and does not pick something else.
      const auto& pick = item.items.back();
      ASSERT_EQ(pick.label, second.slave_path());
      pick.action(pick);
    }
  }
  ASSERT_TRUE(second.wait_for_line("SET:ROTATE_180:").has_value());
  // Detection still returns the first port, so this shows that the user's choice overrides it and
  // ends the running session.
  EXPECT_EQ(app->get_status_text(), "Connected: " + second.slave_path());
  EXPECT_TRUE(prints.wait_for("User selected port: " + second.slave_path()));
}

TEST_F(SupervisorTest, BackoffGrowsAndIsCapped) {
  auto clock = std::make_shared<DrivenClock>();
  TrayServices s = services(defaults_with({{"port", "/dev/pelorin-no-such-port"}}));
  s.clock = clock;
  app = std::make_shared<PelorinTrayApp>(std::move(s));
  clock->on_wait = [this](std::size_t n) {
    if (n == 8) {
      app->on_exit();
    }
  };
  // Runs on the test's own thread and returns only because the eighth wait requests the exit. Each
  // wait is 1.5 times the one before: 7.59375 would give 11.390625, which is cut to 10. The values
  // are exact in binary, so plain equality works.
  app->worker_loop();
  EXPECT_EQ(clock->waits,
            (std::vector<double>{1.5, 2.25, 3.375, 5.0625, 7.59375, 10.0, 10.0, 10.0}));
  // Never opened, so never settled.
  EXPECT_EQ(std::count(clock->waits.begin(), clock->waits.end(), OPEN_SETTLE_SECONDS), 0);
  bool lost = false;
  for (const auto& line : prints.lines()) {
    // Only the start of the line is compared, since the reason after the colon comes from the real
    // open call.
    lost = lost || line.rfind("Serial link lost on /dev/pelorin-no-such-port: ", 0) == 0;
  }
  EXPECT_TRUE(lost);
  EXPECT_TRUE(samplers_stopped);
}

TEST_F(SupervisorTest, PortThatKeepsFailingToOpenIsReportedOnceAMinute) {
  auto clock = std::make_shared<DrivenClock>();
  TrayServices s = services(defaults_with({{"port", "/dev/pelorin-no-such-port"}}));
  s.clock = clock;
  s.open_serial = absent_port;
  app = std::make_shared<PelorinTrayApp>(std::move(s));
  clock->on_wait = [this](std::size_t n) {
    if (n == 12) {
      app->on_exit();
    }
  };
  app->worker_loop();
  // The back-off is as before.
  EXPECT_EQ(clock->waits, (std::vector<double>{1.5, 2.25, 3.375, 5.0625, 7.59375, 10.0, 10.0, 10.0,
                                               10.0, 10.0, 10.0, 10.0}));
  // Attempts at 0, 1.5, 3.75, 7.125, 12.19, 19.78, 29.78 ... 69.78, 79.78 s: told at 0 and at
  // the first attempt a minute later.
  EXPECT_EQ(prints.count("Serial link lost on /dev/pelorin-no-such-port: could not open port "
                         "/dev/pelorin-no-such-port: No such file or directory"),
            2u);
  // The two lines of an attempt are held back together. The tenth attempt, at 59.78 s, is still
  // short of a minute and stays silent; the eleventh, at 69.78 s, is told.
  EXPECT_EQ(prints.count("Attempting connection on /dev/pelorin-no-such-port (baud=460800)..."),
            2u);
  EXPECT_EQ(app->snapshot().current_state, ConnectionState::disconnected);
}

TEST_F(SupervisorTest, ReconnectRequestDuringAWaitIsClearedByTheNextAttempt) {
  auto clock = std::make_shared<DrivenClock>();
  TrayServices s = services(defaults_with({{"port", "/dev/pelorin-no-such-port"}}));
  s.clock = clock;
  app = std::make_shared<PelorinTrayApp>(std::move(s));
  clock->on_wait = [this](std::size_t n) {
    if (n == 1) {
      app->on_reconnect_clicked();  // the wait runs to its end; the next attempt clears it
    }
    if (n == 4) {
      app->on_exit();
    }
  };
  app->worker_loop();
  // The growth continues as if nothing had been requested, unlike a request made during an
  // attempt, which restarts it at 0.5.
  EXPECT_EQ(clock->waits, (std::vector<double>{1.5, 2.25, 3.375, 5.0625}));
  EXPECT_EQ(prints.count("Immediate reconnection requested."), 0u);
}

TEST_F(SupervisorTest, ReconnectRequestDuringAnAttemptRestartsTheBackoff) {
  auto clock = std::make_shared<DrivenClock>();
  TrayServices s = services(defaults_with({{"port", "/dev/pelorin-no-such-port"}}));
  s.clock = clock;
  int opens = 0;
  s.open_serial = [this, &opens](const std::string& port,
                                 double) -> std::unique_ptr<platform::SerialPort> {
    // The request is made inside the second attempt, after that attempt has cleared any older one,
    // so it is still pending when the open fails.
    if (++opens == 2) {
      app->on_reconnect_clicked();
    }
    throw platform::SerialError("could not open port " + port);
  };
  app = std::make_shared<PelorinTrayApp>(std::move(s));
  clock->on_wait = [this](std::size_t n) {
    if (n == 5) {
      app->on_exit();
    }
  };
  app->worker_loop();
  // The first failure waits 1.5 s. The second finds the request and waits 0.5 s, and growth goes
  // on from there: 0.75, 1.125, 1.6875.
  EXPECT_EQ(clock->waits, (std::vector<double>{1.5, 0.5, 0.75, 1.125, 1.6875}));
  EXPECT_EQ(prints.count("Immediate reconnection requested."), 1u);
  EXPECT_TRUE(
      prints.wait_for("Serial link lost on /dev/pelorin-no-such-port: could not open port "
                      "/dev/pelorin-no-such-port"));
}

TEST_F(SupervisorTest, NoPortWaitsTwoSecondsWithoutBackoff) {
  auto clock = std::make_shared<DrivenClock>();
  TrayServices s = services(defaults_with({{"port", "AUTO"}}));
  s.clock = clock;
  app = std::make_shared<PelorinTrayApp>(std::move(s));
  // worker_loop() is called without run(), so no host hands over an icon and the test attaches it
  // to have the icon states recorded.
  app->attach_icon(icon);
  clock->on_wait = [this](std::size_t n) {
    if (n == 2) {
      std::lock_guard lock(tray->mutex);
      detected = "";  // an empty port name counts as none
    }
    if (n == 35) {
      app->on_exit();
    }
  };
  app->worker_loop();
  // The waits stay at 2 s however long the condition lasts, and changing the detected port from no
  // value to an empty name makes no difference.
  EXPECT_EQ(clock->waits, std::vector<double>(35, 2.0));
  // A lasting condition: told when it starts and once a minute (at 0 and 60 s of 70 s).
  EXPECT_EQ(prints.count("No serial port available. Retrying scan in 2s..."), 2u);
  EXPECT_EQ(prints.count("No COM port available. Retrying scan in 2s..."), 0u);
  EXPECT_EQ(app->get_status_text(), "Disconnected (No Device)");
  std::lock_guard lock(tray->mutex);
  EXPECT_EQ(tray->icon_states.front(), "Disconnected");
}

TEST_F(SupervisorTest, PortThatTurnsUpEndsTheNoPortCondition) {
  auto clock = std::make_shared<DrivenClock>();
  TrayServices s = services(defaults_with({{"port", "AUTO"}}));
  s.clock = clock;
  s.open_serial = absent_port;
  app = std::make_shared<PelorinTrayApp>(std::move(s));
  // Scans at 0, 2 and 4 s find nothing. The port appears during the third wait, the fourth pass
  // tries it and fails to open it, and the wait after that failure requests the exit.
  clock->on_wait = [this](std::size_t n) {
    if (n == 3) {
      std::lock_guard lock(tray->mutex);
      detected = "/dev/pelorin-board";
    }
    if (n == 4) {
      app->on_exit();
    }
  };
  app->worker_loop();
  // The start-up update check prints from a thread of its own, at any point between these.
  std::vector<std::string> lines;
  for (const auto& line : prints.lines()) {
    if (line.rfind("Update check:", 0) != 0) {
      lines.push_back(line);
    }
  }
  const auto found = std::find(lines.begin(), lines.end(), "Serial port found: /dev/pelorin-board");
  ASSERT_NE(found, lines.end());
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(), "No serial port available. Retrying scan in 2s..."),
      1);
  // The line after the find must exist before it is dereferenced. The attempt has to follow
  // directly, so the first try on a new port is reported at once.
  ASSERT_NE(found + 1, lines.end());
  EXPECT_EQ(*(found + 1), "Attempting connection on /dev/pelorin-board (baud=460800)...");
}

// A port listing that fails (udev can) is a round without a port: told once, retried at the
// no-port rate, and the supervisor goes on when listing works again.
TEST_F(SupervisorTest, FailingDetectionIsRetriedAsNoPort) {
  auto clock = std::make_shared<DrivenClock>();
  TrayServices s = services(defaults_with({{"port", "AUTO"}}));
  s.clock = clock;
  s.open_serial = absent_port;
  int listings = 0;
  s.auto_detect_port = [&listings]() -> std::optional<std::string> {
    if (++listings <= 40) {
      throw std::runtime_error("udev unavailable");
    }
    return "/dev/pelorin-board";
  };
  app = std::make_shared<PelorinTrayApp>(std::move(s));
  clock->on_wait = [this](std::size_t n) {
    if (n == 41) {
      app->on_exit();
    }
  };
  app->worker_loop();
  std::vector<double> expected(40, NO_PORT_WAIT_SECONDS);
  expected.push_back(1.5);  // the failed opening's back-off
  EXPECT_EQ(clock->waits, expected);
  // 80 s of failures: told once, not once a minute, and no no-port line on top.
  EXPECT_EQ(prints.count("Cannot list the serial ports: udev unavailable; retrying every 2s..."),
            1u);
  EXPECT_EQ(prints.count("No serial port available. Retrying scan in 2s..."), 0u);
  EXPECT_EQ(prints.count("Background daemon worker failed: udev unavailable"), 0u);
  std::vector<std::string> lines;
  for (const auto& line : prints.lines()) {
    if (line.rfind("Update check:", 0) != 0) {
      lines.push_back(line);
    }
  }
  const auto restored =
      std::find(lines.begin(), lines.end(), "The serial ports can be listed again.");
  ASSERT_NE(restored, lines.end());
  ASSERT_NE(restored + 1, lines.end());
  EXPECT_EQ(*(restored + 1), "Serial port found: /dev/pelorin-board");
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Attempting connection on /dev/pelorin-board (baud=460800)..."),
            1);
}

TEST_F(SupervisorTest, ExitBeforeTheIconExistsStillEndsTheLoop) {
  app = std::make_shared<PelorinTrayApp>(services(defaults_with({{"port", "AUTO"}})));
  app->on_exit();  // Ctrl-C during start-up
  host = std::make_unique<WaitingHost>(icon);
  // Would block forever in the host if the earlier exit request were forgotten, since nothing else
  // stops the icon.
  app->run(*host);  // returns: the icon is stopped as soon as it exists
  EXPECT_EQ(icon->stops, 1);
  EXPECT_TRUE(samplers_stopped);
}

TEST_F(SupervisorTest, LostBoardIsReportedAndRetried) {
  // Held by pointer so that the test can destroy the board while the session runs. The path is
  // copied first because it is needed after the board is gone.
  auto board = std::make_unique<fakes::PtyBoard>();
  const std::string path = board->slave_path();
  start(defaults_with({{"port", path}}));
  ASSERT_TRUE(board->wait_for_line("SET:ROTATE_180:").has_value());
  board.reset();  // unplugged: the pty goes away
  bool lost = false;
  for (int i = 0; i < 200 && !lost; ++i) {
    for (const auto& line : prints.lines()) {
      lost = lost || line.rfind("Serial link lost on " + path + ": ", 0) == 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(lost);
  const auto state = app->snapshot();
  // The worker keeps retrying on its own thread, so the snapshot may fall between two attempts or
  // inside one; both states are correct.
  EXPECT_TRUE(state.current_state == ConnectionState::disconnected ||
              state.current_state == ConnectionState::connecting);
  EXPECT_EQ(state.connected_port, path);  // the port stays recorded
}

}  // namespace
}  // namespace pelorin
