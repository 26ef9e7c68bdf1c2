/*
 * Checks when PortHealth refuses the use of a port and which reason it gives. No device is opened:
 * the object knows only a port name, and the caller passes the open state to require_usable.
 * Cancelling or a stall is remembered and makes later checks throw. A port that is not open is
 * reported ahead of a cancel, and a stall recorded earlier also outranks one.
 */
#include "platform/port_health.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/serial_port.h"

namespace pelorin::platform {
namespace {

// Catches SerialError alone, so another exception type fails the test by itself. The marker text
// makes a call that did not throw show up in the comparison.
std::string failure_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const SerialError& error) {
    return error.what();
  }
  return "(no failure)";
}

TEST(PortHealth, AnOpenPortIsUsable) {
  PortHealth health("/dev/ttyUSB0");
  EXPECT_NO_THROW(health.require_usable(true));
  EXPECT_FALSE(health.cancelled());
}

TEST(PortHealth, AClosedPortSaysSoBeforeAnythingElse) {
  PortHealth health("/dev/ttyUSB0");
  health.cancel();
  EXPECT_EQ(failure_of([&] { health.require_usable(false); }), "port /dev/ttyUSB0 is not open");
}

TEST(PortHealth, ACancelledPortFailsEveryCall) {
  PortHealth health("COM5");
  health.cancel();
  EXPECT_TRUE(health.cancelled());
  // The second round shows that throwing does not use up the cancelled state.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(failure_of([&] { health.require_usable(true); }),
              "port COM5 was closed: the host is stopping");
  }
}

// A board that stopped reading stays lost: the next access fails with the same reason.
TEST(PortHealth, AStalledBoardIsLostForGood) {
  struct Stall {
    std::function<void(PortHealth&)> fail;
    std::string text;
  };
  const Stall stalls[] = {
      {[](PortHealth& h) { h.fail_write_timeout(); },
       "port COM5 did not take the written bytes within 2 s: the board does not read"},
      {[](PortHealth& h) { h.fail_flush_timeout(); },
       "port COM5 did not send its output within 2 s: the board takes no data"},
      {[](PortHealth& h) { h.fail_for_good("port COM5 hung up mid-line"); },
       "port COM5 hung up mid-line"},
  };
  for (const Stall& stall : stalls) {
    // A new object for each stall, since the first failure would otherwise stick and hide the
    // next.
    PortHealth health("COM5");
    EXPECT_EQ(failure_of([&] { stall.fail(health); }), stall.text);
    EXPECT_EQ(failure_of([&] { health.require_usable(true); }), stall.text);
    health.cancel();
    EXPECT_EQ(failure_of([&] { health.require_usable(true); }), stall.text)
        << "the first reason is kept";
  }
}

}  // namespace
}  // namespace pelorin::platform
