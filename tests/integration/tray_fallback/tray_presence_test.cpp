// The tray presence in this process, on a private X server and a private session bus: it asks
// whether a tray host is there once at start and then only when the X server or the bus tells
// of a host coming or going, and it follows a real tray host (trayer) that comes later and goes.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QSystemTrayIcon>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "integration/tray_fallback/child_process.h"
#include "tray_app/qt/tray_host_notices.h"
#include "tray_app/qt/tray_presence.h"

namespace pelorin {
namespace {

using testing::ChildProcess;
using testing::run_tool;

// Runs the event loop for that long.
void spin_for(double seconds) {
  QEventLoop loop;
  QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
  loop.exec();
}

bool spin_until(const std::function<bool()>& condition, double seconds = 30.0) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!condition() && std::chrono::steady_clock::now() < deadline) {
    spin_for(0.02);
  }
  return condition();
}

// The old poll asked every 2 s; a quiet spell longer than that shows whether anything still
// asks on a clock.
constexpr double QUIET_SECONDS = 3.0;

// One X server, one session bus and the QApplication on them for the whole suite: Qt reads
// DISPLAY and the bus address once.
class TrayPresenceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peers().home = std::filesystem::temp_directory_path() /
                   ("pelorin-tray-presence-" + std::to_string(getpid()));
    std::filesystem::create_directories(peers().home / "run");
    std::filesystem::permissions(peers().home / "run", std::filesystem::perms::owner_all);
    setenv("HOME", peers().home.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (peers().home / "run").c_str(), 1);
    peers().env = {"PATH=/usr/bin:/bin", "HOME=" + peers().home.string(),
                   "XDG_RUNTIME_DIR=" + (peers().home / "run").string()};
    for (const char* tool : {"Xvfb", "trayer", "dbus-daemon"}) {
      if (run_tool({"sh", "-c", std::string("command -v ") + tool}, peers().env).status != 0) {
        peers().why_not = std::string(tool) + " is missing (scripts/deps/test/tray.txt lists it)";
        return;
      }
    }
    peers().x_server = std::make_unique<ChildProcess>(
        std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", "800x600x24",
                                 "-nolisten", "tcp"},
        peers().env);
    const std::optional<std::string> display = peers().x_server->wait_for_line(30.0);
    peers().bus = std::make_unique<ChildProcess>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"},
        peers().env);
    const std::optional<std::string> address = peers().bus->wait_for_line(30.0);
    if (!display || !address) {
      peers().why_not =
          "Xvfb or dbus-daemon did not start: " + peers().x_server->err() + peers().bus->err();
      return;
    }
    peers().env.push_back("DISPLAY=:" + *display);
    peers().env.push_back("DBUS_SESSION_BUS_ADDRESS=" + *address);
    setenv("DISPLAY", (":" + *display).c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    static int argc = 1;
    static char name[] = "tray_presence_test";
    static char* argv[] = {name, nullptr};
    peers().app = std::make_unique<QApplication>(argc, argv);
  }
  static void TearDownTestSuite() {
    peers().app.reset();
    peers().bus.reset();
    peers().x_server.reset();
    std::filesystem::remove_all(peers().home);
  }
  void SetUp() override {
    if (!peers().why_not.empty()) {
      GTEST_SKIP() << peers().why_not;
    }
    // Qt's own check, counted.
    presence.set_probe([this] {
      ++probes;
      return QSystemTrayIcon::isSystemTrayAvailable();
    });
    QObject::connect(&presence, &TrayPresence::changed,
                     [this](bool available) { answers.push_back(available); });
  }

  // What the whole suite shares, made once.
  struct Peers {
    std::filesystem::path home;
    std::vector<std::string> env;
    std::string why_not;
    std::unique_ptr<ChildProcess> x_server;
    std::unique_ptr<ChildProcess> bus;
    std::unique_ptr<QApplication> app;
  };
  static Peers& peers() {
    static Peers shared;
    return shared;
  }

  TrayPresence presence;
  int probes = 0;
  std::vector<bool> answers;
};

TEST_F(TrayPresenceTest, AsksOnlyWhenTheXServerTellsOfATrayHost) {
  presence.start();
  EXPECT_EQ(answers, std::vector<bool>{false});

  // Nothing changes: nothing asks.
  spin_for(QUIET_SECONDS);
  EXPECT_EQ(probes, 1);

  // A tray host starts: its announcement on the X server brings the presence round.
  ChildProcess trayer({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                       "--height", "40", "--transparent", "false", "--SetDockType", "true"},
                      peers().env);
  ASSERT_TRUE(spin_until([&] { return answers.size() == 2; })) << trayer.err();
  EXPECT_TRUE(answers[1]);

  // With the host there and nothing changing, nothing asks either.
  const int asked = probes;
  spin_for(QUIET_SECONDS);
  EXPECT_EQ(probes, asked);

  // The host goes: its window's end brings the presence round again.
  trayer.send_signal(SIGTERM);
  ASSERT_TRUE(trayer.wait_exit(20.0).has_value());
  ASSERT_TRUE(spin_until([&] { return answers.size() == 3; }));
  EXPECT_FALSE(answers[2]);
}

// A StatusNotifierWatcher, the tray host of the session bus, coming and going.
TEST_F(TrayPresenceTest, AsksAgainWhenAWatcherComesOntoTheBusOrLeavesIt) {
  presence.start();
  spin_for(QUIET_SECONDS);
  EXPECT_EQ(probes, 1);

  const std::string own_name =
      "import dbus, time; bus = dbus.SessionBus(); "
      "bus.request_name('" +
      std::string(TrayHostNotices::WATCHER_SERVICE) +
      "'); "
      "print('owned', flush=True); time.sleep(60)";
  auto watcher = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/python3", "-c", own_name}, peers().env);
  if (!watcher->wait_for_line(30.0)) {
    GTEST_SKIP() << "python3 with dbus is missing: " << watcher->err();
  }
  ASSERT_TRUE(spin_until([&] { return probes >= 2; }));

  const int asked = probes;
  watcher.reset();  // the name's owner ends
  ASSERT_TRUE(spin_until([&] { return probes > asked; }));
}

}  // namespace
}  // namespace pelorin
