// The real pelorin-daemon told by the system that a port appeared or that the PC sleeps: a
// virtual board behind a link that comes and goes, and a scripted logind on a private system bus.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/clock.h"
#include "daemon_fixture.h"
#include "integration/platform/login1_peer.h"
#include "virtual_board.h"

namespace pelorin::testing {
namespace {

using board::HostLineKind;
using board::ReceivedLine;

// Without the hot-plug notice the daemon would find the board only when its back-off ends;
// with it, the open comes at once and the greeting after the 0.5 s settle.
constexpr double REPLUG_GREETING_BOUND_SECONDS = 2.0;

class DaemonSystemEventsTest : public DaemonFixture {
 protected:
  std::optional<ReceivedLine> hello_of_session(int session) const {
    for (const auto& line : board->received()) {
      if (line.kind == HostLineKind::hello && line.session == session) {
        return line;
      }
    }
    return std::nullopt;
  }

  bool wait_for_hello(int session, double timeout_seconds) const {
    return board->wait_until(
        [session](const std::vector<ReceivedLine>& lines) {
          return std::any_of(lines.begin(), lines.end(), [session](const ReceivedLine& line) {
            return line.kind == HostLineKind::hello && line.session == session;
          });
        },
        timeout_seconds);
  }
};

TEST_F(DaemonSystemEventsTest, BoardPluggedInDuringALongBackOffIsGreetedAtOnce) {
  start_board(3);
  start_daemon();
  ASSERT_TRUE(wait_for_hello(1, START_TIMEOUT_SECONDS)) << daemon->output();

  // Unplugged for 4 s: the attempts at 1 and 3 s have failed and the back-off waits 4 s more.
  board->drop();
  ASSERT_TRUE(daemon->wait_for_output("Reconnecting in 2s...", 10.0)) << daemon->output();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const double replugged = monotonic_seconds();
  board->reappear();

  ASSERT_TRUE(wait_for_hello(2, 10.0)) << daemon->output();
  const double delay = hello_of_session(2)->time - replugged;
  EXPECT_LT(delay, REPLUG_GREETING_BOUND_SECONDS) << daemon->output();
  EXPECT_EQ(board->summary().sessions, 2);
  expect_orderly_stop();
}

TEST_F(DaemonSystemEventsTest, SleepClosesThePortAndWakingGreetsTheBoardAgain) {
  SystemBus bus;
  ASSERT_TRUE(bus.started()) << bus.why_not();
  Login1Peer login1(bus);
  ASSERT_TRUE(login1.started());
  start_board(3);
  auto environment = hermetic_environment(dir() / "home");
  environment["DBUS_SYSTEM_BUS_ADDRESS"] = bus.address();
  daemon = std::make_unique<DaemonProcess>(std::vector<std::string>{"--port", link}, environment);
  ASSERT_TRUE(wait_for_hello(1, START_TIMEOUT_SECONDS)) << daemon->output();

  // The daemon holds a delay lock, so the sleep waits until its port is closed.
  const auto deadline = monotonic_seconds() + START_TIMEOUT_SECONDS;
  while (login1.state().value("held", 0) < 1 && monotonic_seconds() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(login1.state().value("held", 0), 1) << login1.state().dump();

  EXPECT_EQ(login1.start_sleep(), "released") << daemon->output();
  EXPECT_TRUE(board->wait_for_connection(false, 5.0)) << "the port stayed open for the sleep";
  EXPECT_TRUE(daemon->wait_for_output("The PC is going to sleep: serial port closed.", 5.0))
      << daemon->output();
  // Asleep, nothing is tried, well past the first step of the back-off.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(board->summary().sessions, 1) << daemon->output();

  const double woke = monotonic_seconds();
  login1.end_sleep();
  ASSERT_TRUE(wait_for_hello(2, 10.0)) << daemon->output();
  EXPECT_LT(hello_of_session(2)->time - woke, REPLUG_GREETING_BOUND_SECONDS) << daemon->output();
  EXPECT_TRUE(daemon->wait_for_output("The PC woke up: reconnecting.", 5.0)) << daemon->output();
  expect_orderly_stop();
}

}  // namespace
}  // namespace pelorin::testing
