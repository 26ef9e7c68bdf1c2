// The fake port hands the session lines cut as the real ports cut them, so what the session
// tests and the board fuzzer feed it is what a board on a real port would feed it.
#include "fakes/fake_serial_port.h"

#include <gtest/gtest.h>

#include <string>

#include "fakes/manual_clock.h"
#include "platform/line_framer.h"

namespace pelorin {
namespace {

constexpr double T0 = 100.0;

TEST(FakeSerialPortTest, LinesAreCutAsTheRealPortCutsThem) {
  ManualClock clock(T0);
  fakes::FakeSerialPort port(clock);
  port.board_sends("REQ:");
  port.board_sends("VOL\r\nCMD:");
  port.board_sends("MUTE\n", T0 + 1.0);
  EXPECT_EQ(port.bytes_waiting(), 9U);  // the whole line only
  EXPECT_EQ(port.read_line(), "REQ:VOL\r\n");
  EXPECT_EQ(port.bytes_waiting(), 0U);  // "CMD:" is held for the rest of its line
  EXPECT_EQ(port.read_line(), "");      // reading does not wait
  EXPECT_TRUE(port.wait_for_input(5.0));
  EXPECT_EQ(clock.now(), T0 + 1.0);
  EXPECT_EQ(port.bytes_waiting(), 9U);
  EXPECT_EQ(port.read_line(), "CMD:MUTE\n");
  EXPECT_EQ(port.read_line(), "");
}

TEST(FakeSerialPortTest, AWaitEndsOnlyWhenALineEnds) {
  ManualClock clock(T0);
  fakes::FakeSerialPort port(clock);
  port.board_sends("CMD:VOL:7");
  port.board_sends("5", T0 + 0.03);
  port.board_sends("\n", T0 + 0.05);
  EXPECT_FALSE(port.wait_for_input(0.02));
  EXPECT_EQ(clock.now(), T0 + 0.02);
  EXPECT_TRUE(port.wait_for_input(1.0));
  EXPECT_EQ(clock.now(), T0 + 0.05);
  EXPECT_EQ(port.read_line(), "CMD:VOL:75\n");
}

TEST(FakeSerialPortTest, ALongRunWithoutNewlineComesInPiecesOfTheLineLimit) {
  ManualClock clock(T0);
  fakes::FakeSerialPort port(clock);
  const std::string run(platform::MAX_LINE_BYTES + 10, 'x');
  port.board_sends(run + "\nREQ:VOL\n");
  const std::string first = port.read_line();
  EXPECT_EQ(first.size(), platform::MAX_LINE_BYTES);
  EXPECT_EQ(first.find_first_not_of('x'), std::string::npos);
  EXPECT_TRUE(port.wait_for_input(0.0));  // the rest is held, so input is there at once
  EXPECT_EQ(port.read_line(), std::string(10, 'x') + "\n");
  EXPECT_EQ(port.read_line(), "REQ:VOL\n");
}

}  // namespace
}  // namespace pelorin
