// A board that pauses inside its lines, over a real pseudo-terminal, against the real volume
// controller on a PulseAudio null sink: every line is answered and applied whole, never as
// the pieces that came within one read time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/event.h"
#include "fakes/fake_roles.h"
#include "fakes/pty_board.h"
#include "integration/media/peers.h"
#include "listener/link/session_loop.h"
#include "listener/metrics/volume_controller.h"
#include "platform/line_framer.h"
#include "platform/serial_port.h"

namespace pelorin {
namespace {

using namespace std::chrono_literals;

// The ports' read time-out; every pause below is longer.
constexpr double READ_TIMEOUT_SECONDS = 0.02;

class WholeLines : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pulse.started()) {
      GTEST_SKIP() << pulse.why_not();
    }
    ASSERT_TRUE(pulse.pactl("set-sink-volume @DEFAULT_SINK@ 40%"));
    ASSERT_TRUE(pulse.pactl("set-sink-mute @DEFAULT_SINK@ 0"));
    port = platform::open_serial_port(board.slave_path(), 460800, READ_TIMEOUT_SECONDS);
    SessionDeps deps = world.deps();
    deps.volume = std::make_shared<VolumeController>();
    thread = std::thread([this, deps] {
      try {
        run_session(*port, deps, &stop);
      } catch (...) {
        failure = std::current_exception();
      }
    });
    ASSERT_TRUE(board.wait_for_line("VOL_SYNC:40").has_value());
    ASSERT_TRUE(board.wait_for_line("TIME:").has_value());  // the greeting is through
  }
  void TearDown() override {
    stop.set();
    if (thread.joinable()) {
      thread.join();  // before the server goes away
    }
    EXPECT_FALSE(failure) << "the session failed";
  }

  testing::PulseServer pulse;
  fakes::PtyBoard board;
  fakes::FakeWorld world;
  std::unique_ptr<platform::SerialPort> port;
  Event stop;
  std::thread thread;
  std::exception_ptr failure;
};

struct PausedLine {
  std::vector<std::string> pieces;
  std::chrono::milliseconds pause;
};

TEST_F(WholeLines, RequestWithPausesInsideIsAnswered) {
  const std::vector<PausedLine> requests = {
      {{"REQ:VO", "L\n"}, 30ms}, {{"REQ:", "VOL", "\n"}, 40ms}, {{"R", "EQ:VOL\r", "\n"}, 50ms}};
  for (const auto& request : requests) {
    const std::size_t mark = board.line_count();
    board.send_with_pauses(request.pieces, request.pause);
    const auto answer = board.wait_for_line("VOL_SYNC:", mark);
    ASSERT_TRUE(answer.has_value()) << request.pieces.front() << ": no answer";
    EXPECT_EQ(board.lines()[*answer], "VOL_SYNC:40");
    EXPECT_TRUE(board.wait_for_line("MUTE_SYNC:0", *answer).has_value());
  }
}

TEST_F(WholeLines, VolumeWithPausesInsideIsSetWhole) {
  struct VolumeCase {
    PausedLine line;
    int percent;
  };
  const std::vector<VolumeCase> cases = {{{{"CMD:VOL:7", "5\n"}, 30ms}, 75},
                                         {{{"CMD:VOL:", "2", "0\n"}, 40ms}, 20},
                                         {{{"CMD:V", "OL:6", "0", "\n"}, 50ms}, 60}};
  for (const auto& c : cases) {
    board.send_with_pauses(c.line.pieces, c.line.pause);
    EXPECT_TRUE(testing::wait_until([&] { return pulse.volume_percent() == c.percent; }, 5.0))
        << "the sink is at " << pulse.volume_percent() << "%, not " << c.percent << "%";
  }
  // A piece was never taken as a volume of its own: the last value stays.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(pulse.volume_percent(), 60);
}

TEST_F(WholeLines, RunWithoutNewlineIsStillCutAtTheLimit) {
  // Without the cut the request would be the end of a line of 4100 bytes, and go unanswered.
  const std::size_t mark = board.line_count();
  board.send_with_pauses({std::string(platform::MAX_LINE_BYTES, 'x'), "REQ:VOL\n"}, 40ms);
  const auto answer = board.wait_for_line("VOL_SYNC:", mark);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(board.lines()[*answer], "VOL_SYNC:40");
}

}  // namespace
}  // namespace pelorin
