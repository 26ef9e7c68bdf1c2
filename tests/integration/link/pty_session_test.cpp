// A whole session over a real pseudo-terminal, the test acting as the board.
#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <thread>

#include "common/event.h"
#include "fakes/fake_roles.h"
#include "fakes/pty_board.h"
#include "listener/link/session_loop.h"
#include "platform/serial_port.h"

namespace pelorin {
namespace {

class PtySession : public ::testing::Test {
 protected:
  void start() {
    port = platform::open_serial_port(board.slave_path(), 460800, 0.02);
    SessionDeps deps = world.deps();
    thread = std::thread([this, deps] {
      try {
        run_session(*port, deps, &stop, &reconnect);
      } catch (...) {
        failure = std::current_exception();
      }
      finished = true;
    });
  }
  void finish() {
    stop.set();
    if (thread.joinable()) {
      thread.join();
    }
  }
  void TearDown() override { finish(); }

  fakes::PtyBoard board;
  fakes::FakeWorld world;
  std::unique_ptr<platform::SerialPort> port;
  Event stop;
  Event reconnect;
  std::thread thread;
  std::exception_ptr failure;
  std::atomic<bool> finished{false};
};

TEST_F(PtySession, GreetsAnswersStreamsAndReturnsOnStop) {
  world.weather->line = "WEATHER:Lodz|1.0";
  world.queue->put("GOTO:3");  // queued before the session: goes out after the greeting
  start();
  auto weather = board.wait_for_line("WEATHER:");
  ASSERT_TRUE(weather.has_value());
  const auto greeting = board.lines();
  ASSERT_GE(greeting.size(), 7u);
  EXPECT_EQ(greeting[0], "HOST:HELLO");
  EXPECT_EQ(greeting[1], "REQ:VER");
  EXPECT_EQ(greeting[2], "VOL_SYNC:40");
  EXPECT_EQ(greeting[3], "MUTE_SYNC:0");
  EXPECT_EQ(greeting[4].rfind("SYSINFO:desk|Linux 6.1|", 0), 0u);
  EXPECT_EQ(greeting[5].rfind("TIME:", 0), 0u);
  EXPECT_EQ(greeting[6], "WEATHER:Lodz|1.0");
  ASSERT_TRUE(board.wait_for_line("GOTO:3").has_value());

  const std::size_t mark = board.line_count();
  board.send("REQ:VOL\r\n");
  auto vol = board.wait_for_line("VOL_SYNC:", mark);
  ASSERT_TRUE(vol.has_value());
  EXPECT_EQ(board.lines()[*vol], "VOL_SYNC:40");

  board.send("CMD:STAT_STREAM:ON\n");
  auto stat = board.wait_for_line("STAT:", mark);
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(board.lines()[*stat], "STAT:12,56,34,7,1");

  // A command queued while the session runs goes out promptly.
  world.queue->put("SET:BRIGHTNESS:80");
  EXPECT_TRUE(board.wait_for_line("SET:BRIGHTNESS:80", mark).has_value());

  // Heartbeat every two seconds, whatever streams are on.
  EXPECT_TRUE(board.wait_for_line("HEARTBEAT", 0, 5.0).has_value());

  finish();
  EXPECT_FALSE(failure);
  EXPECT_EQ(world.sampler->calls.front(), "sort_by_ram=0");
}

TEST_F(PtySession, ReconnectEventEndsTheSession) {
  start();
  ASSERT_TRUE(board.wait_for_line("TIME:").has_value());
  reconnect.set();
  thread.join();
  EXPECT_FALSE(failure);
}

TEST_F(PtySession, HangUpEndsTheSessionWithSerialError) {
  start();
  ASSERT_TRUE(board.wait_for_line("TIME:").has_value());
  board.close_master();
  thread.join();
  ASSERT_TRUE(failure);
  EXPECT_THROW(std::rethrow_exception(failure), platform::SerialError);
}

}  // namespace
}  // namespace pelorin
