// The real pelorin executable told by the system that the PC sleeps or that the board's port
// appeared: a virtual board behind a link and a scripted logind on a private system bus.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "integration/platform/login1_peer.h"
#include "integration/tray/tray_process_support.h"
#include "unit/tray/tray_test_support.h"
#include "virtual_board.h"

namespace pelorin {
namespace {

using board::HostLineKind;
using board::ReceivedLine;
using testing::pelorin_binary;
using testing::read_file;

// The settle after opening is 0.5 s; the tray's back-off would take seconds.
constexpr double GREETING_BOUND_SECONDS = 2.0;
// Covers the start of the process up to its first greeting or its delay lock. The waits end as
// soon as the condition holds, so only a failing run takes this long.
constexpr double START_SECONDS = 30.0;

// Runs one tray against a virtual board and a private bus that the fixture owns. TearDown ends the
// tray before the members are destroyed, so the fixture's board and bus objects outlive it.
class TraySystemEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(pelorin_binary())) {
      GTEST_SKIP() << "pelorin is not built (needs Qt 6)";
    }
    ASSERT_TRUE(_bus.started()) << _bus.why_not();
    ASSERT_TRUE(_login1.started());
    board::BoardOptions options;
    options.link_path = (_dir.path() / "board").string();
    options.screen_id = 3;
    options.boot_seconds = 0.3;
    _board = std::make_unique<board::VirtualBoard>(options);
    _board->start();
    // The tray's configured port is the board's link path, so dropping and restoring the board
    // acts on the very port the tray opens.
    _env = testing::hermetic_tray_environment(_dir.path(), *options.link_path);
    _env.push_back("QT_QPA_PLATFORM=offscreen");
    // Points the tray at the private bus instead of the machine's own, so the scripted sleep
    // reaches it and a real one does not.
    _env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + _bus.address());
  }

  void TearDown() override {
    // end_tray reaps the child when it returns true; only after its time-out is the tray killed
    // and reaped here. The test on _pid matters because kill with -1 would address every process
    // the user may signal.
    if (_pid > 0 && !testing::end_tray(_pid, 20.0)) {
      ::kill(_pid, SIGKILL);
      ::waitpid(_pid, nullptr, 0);
    }
  }

  void spawn() {
    // ASSERT_GT needs a function returning void, so the pid is left in _pid, where TearDown finds
    // it.
    _pid = testing::spawn_tray(_env);
    ASSERT_GT(_pid, 0);
  }

  std::string log() const { return read_file(testing::tray_log_path(_dir.path())); }

  // Looks for the text before checking the deadline, so the log is read at least once even with a
  // time-out of 0.
  bool wait_log(const std::string& text, double seconds) const {
    const double deadline = monotonic_seconds() + seconds;
    while (log().find(text) == std::string::npos) {
      if (monotonic_seconds() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // Gives the time stamped on the first hello of that session, not the moment the poll noticed it,
  // so callers can measure a delay from it. The stamp must come from the same clock as
  // monotonic_seconds().
  std::optional<double> hello_time(int session, double timeout_seconds) const {
    const auto is_hello = [session](const ReceivedLine& line) {
      return line.kind == HostLineKind::hello && line.session == session;
    };
    if (!_board->wait_until(
            [&](const std::vector<ReceivedLine>& lines) {
              return std::any_of(lines.begin(), lines.end(), is_hello);
            },
            timeout_seconds)) {
      return std::nullopt;
    }
    // The list is read again after the wait, so a hello seen there must still be in it: the result
    // of find_if is dereferenced.
    const auto lines = _board->received();
    return std::find_if(lines.begin(), lines.end(), is_hello)->time;
  }

  // The sleep may begin only once the tray holds its lock, or there would be nothing for
  // start_sleep to see released. A state without "held" counts as 0.
  bool wait_for_delay_lock() const {
    const double deadline = monotonic_seconds() + START_SECONDS;
    while (_login1.state().value("held", 0) < 1) {
      if (monotonic_seconds() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // Puts the PC to sleep with the tray connected, then does what takes the resume notice away.
  void sleep_then(const std::function<void()>& lose_notices) {
    spawn();
    ASSERT_TRUE(hello_time(1, START_SECONDS)) << log();
    ASSERT_TRUE(wait_for_delay_lock()) << _login1.state().dump() << log();
    EXPECT_EQ(_login1.start_sleep(), "released") << log();
    EXPECT_TRUE(_board->wait_for_connection(false, 5.0)) << "the port stayed open for the sleep";
    ASSERT_TRUE(wait_log("The PC is going to sleep: serial port closed.", 5.0)) << log();
    // Taken before the notices are lost, so the time that the loss itself takes counts towards the
    // bound.
    const double woke = monotonic_seconds();
    lose_notices();
    const auto hello = hello_time(2, 10.0);
    ASSERT_TRUE(hello) << log();
    EXPECT_LT(*hello - woke, GREETING_BOUND_SECONDS) << log();
    EXPECT_TRUE(wait_log("The PC woke up: reconnecting.", 5.0)) << log();
  }

  test::TempDir _dir;
  testing::SystemBus _bus;
  // Built from _bus, so it must be declared after it; members are destroyed in reverse, which ends
  // the peer before its bus.
  testing::Login1Peer _login1{_bus};
  std::unique_ptr<board::VirtualBoard> _board;
  std::vector<std::string> _env;
  pid_t _pid = -1;
};

TEST_F(TraySystemEventsTest, SleepClosesThePortAndWakingGreetsTheBoardAgain) {
  spawn();
  ASSERT_TRUE(hello_time(1, START_SECONDS)) << log();
  ASSERT_TRUE(wait_for_delay_lock()) << _login1.state().dump() << log();

  EXPECT_EQ(_login1.start_sleep(), "released") << log();
  EXPECT_TRUE(_board->wait_for_connection(false, 5.0)) << "the port stayed open for the sleep";
  EXPECT_TRUE(wait_log("The PC is going to sleep: serial port closed.", 5.0)) << log();

  const double woke = monotonic_seconds();
  _login1.end_sleep();
  // Waits 10 s although the bound is 2 s: a greeting after 5 s is then reported with its measured
  // delay instead of as missing.
  const auto hello = hello_time(2, 10.0);
  ASSERT_TRUE(hello) << log();
  EXPECT_LT(*hello - woke, GREETING_BOUND_SECONDS) << log();
  EXPECT_TRUE(wait_log("The PC woke up: reconnecting.", 5.0)) << log();
}

// logind gone, or the system bus lost, while the PC sleeps: no resume notice comes, yet the
// board is greeted again.
TEST_F(TraySystemEventsTest, BoardIsGreetedAgainWhenLogindLeavesDuringTheSleep) {
  sleep_then([this] { _login1.stop(); });
}

TEST_F(TraySystemEventsTest, BoardIsGreetedAgainWhenTheSystemBusIsLostDuringTheSleep) {
  // Here the tray's whole bus connection goes, whereas the test above takes away only the logind
  // peer and leaves the bus running.
  sleep_then([this] { _bus.stop(); });
}

TEST_F(TraySystemEventsTest, BoardPluggedInDuringTheBackOffIsGreetedAtOnce) {
  spawn();
  ASSERT_TRUE(hello_time(1, START_SECONDS)) << log();

  // Unplugged long enough for several failed attempts: the back-off has grown past 2 s.
  _board->drop();
  // Shows that the tray has noticed the loss before the pause begins, so the 4.5 s are spent in
  // its back-off.
  ASSERT_TRUE(wait_log("Serial link lost on", 10.0)) << log();
  std::this_thread::sleep_for(std::chrono::milliseconds(4500));
  const double replugged = monotonic_seconds();
  _board->reappear();
  // Session 2 is the greeting after the replug. A tray that sat out a grown back-off would still
  // be seen within 15 s, but would miss the 2 s bound.
  const auto hello = hello_time(2, 15.0);
  ASSERT_TRUE(hello) << log();
  EXPECT_LT(*hello - replugged, GREETING_BOUND_SECONDS) << log();
}

}  // namespace
}  // namespace pelorin
