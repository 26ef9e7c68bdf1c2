// The real pelorin-daemon choosing, opening and losing its port.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "daemon_fixture.h"
#include "integration/media/peers.h"
#include "virtual_board.h"

namespace pelorin::testing {
namespace {

using board::HostLineKind;
namespace fs = std::filesystem;

// Whether the kernel has the tty on a USB device: its sysfs device lies below a USB bus.
bool is_usb_tty(const std::string& device) {
  std::error_code error;
  const fs::path node = fs::canonical(device, error);
  if (error) {
    return false;
  }
  const fs::path sys_device =
      fs::canonical(fs::path("/sys/class/tty") / node.filename() / "device", error);
  return !error && sys_device.string().find("/usb") != std::string::npos;
}

// The board stops reading while asking for many answers, which fill the pseudo-terminal.
void ask_for_much_without_reading(board::VirtualBoard& board) {
  board.set_reading(false);
  std::string requests;
  for (int i = 0; i < 3000; ++i) {
    requests += "REQ:INIT\n";
  }
  board.send(requests);
}

using DaemonPortTest = DaemonFixture;

TEST_F(DaemonPortTest, NamedPortIsUsedWithoutListingAndItsFailedOpenSaysSo) {
  const std::string absent = link + "-unplugged";
  start_daemon({"--port", absent});
  ASSERT_TRUE(daemon->wait_for_output("Reconnecting in 1s...", START_TIMEOUT_SECONDS))
      << daemon->output();
  EXPECT_TRUE(has_line("Using " + absent)) << daemon->output();
  // Nothing was listed for a named port, so no listing is announced.
  EXPECT_EQ(daemon->count("Listing "), 0u) << daemon->output();
  EXPECT_EQ(daemon->count("could not open port " + absent + ": No such file or directory"), 1u)
      << daemon->output();
  expect_orderly_stop();
}

TEST_F(DaemonPortTest, AutoNeverChoosesAPortThatIsNotOnUsb) {
  // Whatever ports this machine has: a board is a USB device, so AUTO uses a USB port or none.
  // Built-in UARTs (the /dev/ttyS* of most PCs and virtual machines) are passed over.
  start_daemon({"--port", "AUTO"});
  // "Using /dev/...": the samplers' own "Using fast process sampler ..." line is no port.
  const auto chose = [&] { return daemon->count("Using /") > 0; };
  const auto refused = [&] {
    return daemon->count("No USB serial device found (present: ") > 0 ||
           has_line("No serial devices found.");
  };
  ASSERT_TRUE(wait_until([&] { return chose() || refused(); }, START_TIMEOUT_SECONDS))
      << daemon->output();
  EXPECT_TRUE(has_line("Listing serial port devices...")) << daemon->output();
  if (chose()) {
    std::string port;
    for (const auto& line : daemon->lines()) {
      if (line.rfind("Using /", 0) == 0) {
        port = line.substr(6);
      }
    }
    EXPECT_TRUE(is_usb_tty(port)) << "AUTO chose " << port << ", which is not on USB";
    expect_orderly_stop();
    return;
  }
  // No port where a board could be: the daemon waits for one, says so once, and a stop signal
  // ends the wait in order.
  for (const bool by_sigterm : {true, false}) {
    SCOPED_TRACE(by_sigterm ? "SIGTERM" : "Ctrl-C");
    if (!by_sigterm) {
      start_daemon({"--port", "AUTO"});
    }
    ASSERT_TRUE(daemon->wait_for_output("Waiting for the board", START_TIMEOUT_SECONDS))
        << daemon->output();
    // Two rounds of the 2 s look later it still waits, without a word more.
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    EXPECT_FALSE(daemon->wait_exit(0).has_value()) << daemon->output();
    EXPECT_EQ(daemon->count("Waiting for the board to be plugged in (Ctrl-C stops)."), 1u)
        << daemon->output();
    EXPECT_EQ(daemon->count("No USB serial device found") + daemon->count("No serial devices"), 1u)
        << daemon->output();
    if (by_sigterm) {
      daemon->terminate();
    } else {
      daemon->interrupt();
    }
    expect_stopped();
  }
}

TEST_F(DaemonPortTest, BoardThatStopsReadingIsALostLinkNotAStall) {
  start_board(1);
  start_daemon({"--port", link});
  ASSERT_TRUE(board->wait_until(
      [](const auto& lines) {
        int hellos = 0;
        for (const auto& line : lines) {
          hellos += line.kind == HostLineKind::hello ? 1 : 0;
        }
        return hellos >= 2;
      },
      START_TIMEOUT_SECONDS))
      << daemon->output();

  ask_for_much_without_reading(*board);
  // The board stays plugged in: the write itself must give up.
  ASSERT_TRUE(daemon->wait_for_output("Serial link lost on " + link + ": ", 15.0))
      << daemon->output();
  EXPECT_EQ(daemon->count("Serial link lost on " + link + ": port " + link +
                          " did not take the written bytes within 2 s"),
            1u)
      << daemon->output();
  board->set_reading(true);
  ASSERT_TRUE(board->wait_until(
      [](const auto& lines) {
        for (const auto& line : lines) {
          if (line.session >= 2 && line.kind == HostLineKind::hello) {
            return true;
          }
        }
        return false;
      },
      15.0))
      << daemon->output();
  expect_orderly_stop();
}

TEST_F(DaemonPortTest, InterruptWhileTheBoardDoesNotReadStops) {
  start_board(board::BoardOptions{}.screen_id);
  start_daemon({"--port", link});
  ASSERT_TRUE(daemon->wait_for_output("Connected to ESP32...", START_TIMEOUT_SECONDS))
      << daemon->output();
  ask_for_much_without_reading(*board);
  // Once the daemon no longer takes the board's requests, it is stuck in a write.
  ASSERT_TRUE(wait_until(
      [&] {
        const auto unsent = board->unsent_bytes();
        return unsent > 0 && !wait_until([&] { return board->unsent_bytes() != unsent; }, 0.3);
      },
      20.0))
      << "the daemon kept reading";
  expect_orderly_stop();
}

}  // namespace
}  // namespace pelorin::testing
