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
  EXPECT_EQ(port.bytes_waiting(), 13U);
  EXPECT_EQ(port.read_line(), "REQ:VOL\r\n");
  EXPECT_EQ(port.bytes_waiting(), 4U);  // held back from the next line
  EXPECT_EQ(port.read_line(), "CMD:");  // what came so far: reading does not wait
  EXPECT_EQ(port.bytes_waiting(), 0U);
  EXPECT_TRUE(port.wait_for_input(5.0));
  EXPECT_EQ(clock.now(), T0 + 1.0);
  EXPECT_EQ(port.read_line(), "MUTE\n");
  EXPECT_EQ(port.read_line(), "");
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
