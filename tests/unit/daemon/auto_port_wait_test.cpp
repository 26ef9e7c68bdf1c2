// The daemon's wait for a board that automatic detection did not find at start.
#include "daemon/auto_port_wait.h"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

namespace pelorin {
namespace {

using platform::PortInfo;

const PortInfo BUILT_IN_UART{"/dev/ttyS0", "ttyS0", std::nullopt, std::nullopt, false};
const PortInfo BOARD{"/dev/ttyUSB0", "USB Serial", "QinHeng Electronics", "USB VID:PID=1A86:7523",
                     true};

struct Rounds {
  std::deque<std::vector<PortInfo>> listings;
  int listed = 0;
  std::vector<std::string> printed;

  AutoPortWait wait() {
    return AutoPortWait(
        [this] {
          ++listed;
          if (listings.empty()) {
            throw std::logic_error("listed after the port was found");
          }
          auto ports = listings.front();
          listings.pop_front();
          return ports;
        },
        [this](const std::string& line) { printed.push_back(line); });
  }
};

TEST(AutoPortWait, LooksEachRoundUntilABoardAppearsThenKeepsIt) {
  Rounds rounds;
  rounds.listings = {{}, {BUILT_IN_UART}, {BUILT_IN_UART, BOARD}};
  auto wait = rounds.wait();
  EXPECT_EQ(wait(), std::nullopt);
  EXPECT_EQ(wait(), std::nullopt);  // a built-in UART is never taken for the board
  EXPECT_TRUE(rounds.printed.empty());
  EXPECT_EQ(wait(), "/dev/ttyUSB0");
  EXPECT_EQ(rounds.printed, (std::vector<std::string>{"Using /dev/ttyUSB0", ""}));
  // Found once: later rounds (after a lost link) reopen that port without listing or telling.
  EXPECT_EQ(wait(), "/dev/ttyUSB0");
  EXPECT_EQ(rounds.listed, 3);
  EXPECT_EQ(rounds.printed.size(), 2u);
}

TEST(AutoPortWait, AFailedListingPropagatesAndTheNextRoundLooksAgain) {
  int calls = 0;
  AutoPortWait wait(
      [&calls]() -> std::vector<PortInfo> {
        if (++calls == 1) {
          throw platform::SerialError("udev scan failed");
        }
        return {BOARD};
      },
      [](const std::string&) {});
  EXPECT_THROW(wait(), platform::SerialError);
  EXPECT_EQ(wait(), "/dev/ttyUSB0");
}

}  // namespace
}  // namespace pelorin
