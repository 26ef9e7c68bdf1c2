// The real pelorin-daemon against the virtual board over a real pseudo-terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "daemon_fixture.h"
#include "fakes/pty_board.h"
#include "integration/media/peers.h"
#include "virtual_board.h"

namespace pelorin::testing {
namespace {

using board::BoardOptions;
using board::HostLineKind;
using board::ReceivedLine;
using board::VirtualBoard;
namespace fs = std::filesystem;

// The board times a line when it reads it, not when the host sent it: on a loaded machine one
// late read shortens the next gap by as much (67 ms seen). A stream sent twice as often as its
// interval still shows.
constexpr double SPACING_TOLERANCE_SECONDS = 0.15;

class DaemonLinkTest : public DaemonFixture {
 protected:
  std::vector<ReceivedLine> lines_of(HostLineKind kind, int session = 0) const {
    std::vector<ReceivedLine> out;
    for (const auto& line : board->received()) {
      if (line.kind == kind && (session == 0 || line.session == session)) {
        out.push_back(line);
      }
    }
    return out;
  }

  bool wait_for_lines(HostLineKind kind, std::size_t count, double timeout, int session = 0) {
    return board->wait_until(
        [&](const std::vector<ReceivedLine>& lines) {
          return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](auto& l) {
                   return l.kind == kind && (session == 0 || l.session == session);
                 })) >= count;
        },
        timeout);
  }

  static double min_spacing(const std::vector<ReceivedLine>& lines) {
    double spacing = 1e9;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      spacing = std::min(spacing, lines[i].time - lines[i - 1].time);
    }
    return spacing;
  }

  void expect_no_violations() const {
    for (const auto& violation : board->summary().violations) {
      ADD_FAILURE() << "grammar: " << violation;
    }
  }
};

TEST_F(DaemonLinkTest, GreetsAnswersInitAndStreamsTheProcessScreen) {
  start_board(5);
  start_daemon();
  ASSERT_TRUE(wait_for_lines(HostLineKind::heartbeat, 2, START_TIMEOUT_SECONDS))
      << daemon->output();
  ASSERT_TRUE(wait_for_lines(HostLineKind::stat, 4, 5.0));

  // The greeting, then the answer to the board's "REQ:INIT".
  std::vector<std::string> first;
  for (const auto& line : board->received()) {
    if (line.kind != HostLineKind::proc_row && first.size() < 10) {
      first.push_back(line.text.substr(0, line.text.find(':') + 1));
    }
  }
  const std::vector<std::string> expected = {
      "HOST:", "REQ:",  "VOL_SYNC:", "MUTE_SYNC:", "SYSINFO:",
      "TIME:", "HOST:", "VOL_SYNC:", "MUTE_SYNC:", "TIME:"};
  EXPECT_EQ(first, expected);
  EXPECT_EQ(lines_of(HostLineKind::sysinfo).size(), 2u);

  // Both streams of the screen answer at once, then at their pace.
  const auto summary = board->summary();
  ASSERT_EQ(summary.latencies.count("STAT"), 1u);
  ASSERT_EQ(summary.latencies.count("PROC"), 1u);
  EXPECT_LT(summary.latencies.at("STAT").front(), 1.0);
  EXPECT_GE(min_spacing(lines_of(HostLineKind::stat)), 0.5 - SPACING_TOLERANCE_SECONDS);
  const auto beats = lines_of(HostLineKind::heartbeat);
  EXPECT_GE(min_spacing(beats), 2.0 - SPACING_TOLERANCE_SECONDS);
  EXPECT_GE(lines_of(HostLineKind::proc_begin).size(), 1u);
  EXPECT_EQ(lines_of(HostLineKind::proc_begin).size(), lines_of(HostLineKind::proc_end).size());
  EXPECT_TRUE(daemon->wait_for_output("ESP32 firmware version: 0.1.1", 2.0));
  EXPECT_TRUE(daemon->wait_for_output("[stream] PROC_STREAM:ON", 2.0));
  expect_no_violations();
  expect_orderly_stop();
  // The board tells its version at boot and again in answer to REQ:VER; said once.
  EXPECT_EQ(daemon->count("ESP32 firmware version: 0.1.1"), 1u) << daemon->output();
}

TEST_F(DaemonLinkTest, EachScreenGetsItsStreamAtOnceAndAtItsInterval) {
  start_board(1);
  start_daemon();
  ASSERT_TRUE(wait_for_lines(HostLineKind::hello, 2, START_TIMEOUT_SECONDS)) << daemon->output();

  struct ScreenCase {
    int screen;
    HostLineKind kind;
    std::size_t count;
    double interval;
  };
  for (const ScreenCase& c :
       {ScreenCase{4, HostLineKind::temp, 3, 1.0}, ScreenCase{7, HostLineKind::time, 4, 0.5},
        ScreenCase{3, HostLineKind::stat, 4, 0.5}}) {
    const double switched = board::board_clock();
    board->show_screen(c.screen);
    ASSERT_TRUE(wait_for_lines(c.kind, lines_of(c.kind).size() + c.count, 8.0))
        << "screen " << c.screen;
    std::vector<ReceivedLine> after;
    for (const auto& line : lines_of(c.kind)) {
      if (line.time >= switched) {
        after.push_back(line);
      }
    }
    ASSERT_GE(after.size(), c.count);
    EXPECT_LT(after.front().time - switched, 1.0) << "screen " << c.screen;
    EXPECT_GE(min_spacing(after), c.interval - SPACING_TOLERANCE_SECONDS) << "screen " << c.screen;
  }
  // System info is sent once on request and never again by itself.
  const auto before = lines_of(HostLineKind::sysinfo).size();
  board->show_screen(6);
  ASSERT_TRUE(wait_for_lines(HostLineKind::sysinfo, before + 1, 5.0));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(lines_of(HostLineKind::sysinfo).size(), before + 1);
  // Nothing plays and no forecast is at hand: those screens get nothing, the link goes on.
  board->show_screen(2);
  board->show_screen(8);
  const auto beats = lines_of(HostLineKind::heartbeat).size();
  ASSERT_TRUE(wait_for_lines(HostLineKind::heartbeat, beats + 1, 5.0));
  EXPECT_TRUE(lines_of(HostLineKind::media).empty());
  EXPECT_TRUE(lines_of(HostLineKind::weather).empty());
  expect_no_violations();
  expect_orderly_stop();
}

TEST_F(DaemonLinkTest, VolumeAndMuteFollowTheAudioServer) {
  PulseServer pulse;
  if (!pulse.started()) {
    GTEST_SKIP() << "no PulseAudio server: " << pulse.why_not();
  }
  pulse.pactl("set-sink-volume @DEFAULT_SINK@ 40%");
  pulse.pactl("set-sink-mute @DEFAULT_SINK@ 0");
  start_board(2);
  start_daemon();
  ASSERT_TRUE(wait_for_lines(HostLineKind::hello, 2, START_TIMEOUT_SECONDS)) << daemon->output();
  EXPECT_EQ(lines_of(HostLineKind::vol_sync).front().text, "VOL_SYNC:40");
  EXPECT_EQ(lines_of(HostLineKind::mute_sync).front().text, "MUTE_SYNC:0");

  auto wait_text = [&](const std::string& text) {
    return board->wait_until(
        [&](const std::vector<ReceivedLine>& lines) {
          return std::any_of(lines.begin(), lines.end(), [&](auto& l) { return l.text == text; });
        },
        5.0);
  };
  pulse.pactl("set-sink-volume @DEFAULT_SINK@ 30%");
  EXPECT_TRUE(wait_text("VOL_SYNC:30"));
  pulse.pactl("set-sink-mute @DEFAULT_SINK@ 1");
  EXPECT_TRUE(wait_text("MUTE_SYNC:1"));

  board->send("CMD:VOL:150\nCMD:UNMUTE\n");
  EXPECT_TRUE(wait_until([&] { return pulse.volume_percent() == 100 && !pulse.muted(); }, 5.0));
  EXPECT_TRUE(wait_text("VOL_SYNC:100"));
  const auto answers = lines_of(HostLineKind::vol_sync).size();
  board->send("REQ:VOL\n");
  EXPECT_TRUE(wait_for_lines(HostLineKind::vol_sync, answers + 1, 5.0));
  expect_no_violations();
  expect_orderly_stop();
}

// A host whose audio server starts after the daemon: its volume reaches the board once it is
// there, without the board asking.
TEST_F(DaemonLinkTest, VolumeOfAnAudioServerThatStartsLaterReachesTheBoard) {
  PulseServer pulse(false);
  start_board(2);
  start_daemon();
  ASSERT_TRUE(wait_for_lines(HostLineKind::hello, 2, START_TIMEOUT_SECONDS)) << daemon->output();
  EXPECT_EQ(lines_of(HostLineKind::vol_sync).front().text, "VOL_SYNC:50");
  pulse.start();
  if (!pulse.started()) {
    GTEST_SKIP() << "no PulseAudio server: " << pulse.why_not();
  }
  ASSERT_TRUE(pulse.pactl("set-sink-volume @DEFAULT_SINK@ 37%"));
  EXPECT_TRUE(board->wait_until(
      [&](const std::vector<ReceivedLine>& lines) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](auto& l) { return l.text == "VOL_SYNC:37"; });
      },
      START_TIMEOUT_SECONDS))
      << daemon->output();
  expect_no_violations();
  expect_orderly_stop();
}

TEST_F(DaemonLinkTest, BoardThatVanishesAndComesBackGetsANewSession) {
  start_board(3);
  start_daemon();
  ASSERT_TRUE(wait_for_lines(HostLineKind::stat, 2, START_TIMEOUT_SECONDS)) << daemon->output();

  // Unplugged in the middle of a line.
  board->send("CMD:STAT_STR");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  board->drop();
  ASSERT_TRUE(daemon->wait_for_output("Serial link lost on " + link + ": ", 5.0))
      << daemon->output();
  EXPECT_TRUE(daemon->wait_for_output(link + " is not present. Available: ", 2.0));
  EXPECT_TRUE(daemon->wait_for_output("Reconnecting in 1s...", 2.0));
  // The first retry finds no port; the next one, 2 s later, finds the board again.
  EXPECT_TRUE(daemon->wait_for_output("Reconnecting in 2s...", 5.0)) << daemon->output();
  board->reappear();
  ASSERT_TRUE(wait_for_lines(HostLineKind::stat, 2, 10.0, 2)) << daemon->output();
  EXPECT_EQ(lines_of(HostLineKind::hello, 2).size(), 2u);
  EXPECT_EQ(board->summary().sessions, 2);
  EXPECT_EQ(daemon->count("Connected to ESP32..."), 2u);
  EXPECT_EQ(daemon->count("[stream] STAT_STREAM:ON"), 2u);
  expect_no_violations();
  expect_orderly_stop();
}

TEST_F(DaemonLinkTest, PortThatVanishesWhileAWriteIsBlockedIsALostLink) {
  start_board(1);
  start_daemon();
  ASSERT_TRUE(wait_for_lines(HostLineKind::hello, 2, START_TIMEOUT_SECONDS)) << daemon->output();
  // A board that no longer reads while asking for thousands of greetings: the answers fill the
  // pseudo-terminal and the daemon's write blocks. Then the board goes away.
  board->set_reading(false);
  std::string requests;
  for (int i = 0; i < 3000; ++i) {
    requests += "REQ:INIT\n";
  }
  board->send(requests);
  // Once the daemon no longer takes the board's requests, it is stuck in a write.
  const bool blocked = wait_until(
      [&] {
        if (board->unsent_bytes() == 0) {
          return false;
        }
        const auto unsent = board->unsent_bytes();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return board->unsent_bytes() == unsent;
      },
      20.0);
  ASSERT_TRUE(blocked) << "the daemon kept reading";
  board->drop();
  ASSERT_TRUE(daemon->wait_for_output("Serial link lost on " + link + ": ", 10.0))
      << daemon->output();
  EXPECT_TRUE(daemon->wait_for_output("Reconnecting in 1s...", 2.0));
  board->set_reading(true);
  board->reappear();
  ASSERT_TRUE(wait_for_lines(HostLineKind::hello, 2, 15.0, 2)) << daemon->output();
  expect_orderly_stop();
}

TEST_F(DaemonLinkTest, InterruptDuringASessionStopsInOrder) {
  start_board(5);
  start_daemon();
  ASSERT_TRUE(wait_for_lines(HostLineKind::proc_begin, 1, START_TIMEOUT_SECONDS))
      << daemon->output();
  expect_orderly_stop();
  EXPECT_TRUE(board->wait_for_connection(false, 5.0)) << "the port stayed open";
}

TEST_F(DaemonLinkTest, InterruptDuringTheBackOffStopsAtOnce) {
  // A plain file is no serial port: every attempt fails and waits.
  const std::string not_a_tty = link + ".txt";
  std::ofstream(not_a_tty) << "not a tty\n";
  start_daemon({"--port", not_a_tty});
  ASSERT_TRUE(daemon->wait_for_output("Reconnecting in 1s...", START_TIMEOUT_SECONDS))
      << daemon->output();
  EXPECT_GE(daemon->count("Serial link lost on " + not_a_tty + ": "), 1u);
  EXPECT_EQ(daemon->count("is not present"), 0u) << "the file is there";
  expect_orderly_stop();
}

// Ctrl-C given while the main thread waits out the back-off on a condition, many times and
// with several daemons at once (under ThreadSanitizer, which ran a signal handler given to such
// a thread late or never, this lost about one Ctrl-C in ten rounds).
TEST_F(DaemonLinkTest, RepeatedInterruptsDuringTheBackOffAreNeverLost) {
  constexpr int ROUNDS = 6;
  constexpr int DAEMONS_AT_ONCE = 3;
  const std::string not_a_tty = link + ".txt";
  std::ofstream(not_a_tty) << "not a tty\n";
  for (int round = 0; round < ROUNDS; ++round) {
    std::vector<std::unique_ptr<DaemonProcess>> daemons;
    for (int i = 0; i < DAEMONS_AT_ONCE; ++i) {
      daemons.push_back(std::make_unique<DaemonProcess>(
          std::vector<std::string>{"--port", not_a_tty},
          hermetic_environment(dir() / ("home" + std::to_string(i)))));
    }
    for (std::size_t i = 0; i < daemons.size(); ++i) {
      auto& one = daemons[i];
      ASSERT_TRUE(one->wait_for_output("Reconnecting in 1s...", START_TIMEOUT_SECONDS))
          << one->output();
      // At once, or well inside the one-second wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(150 * ((round + i) % 4)));
      one->interrupt();
    }
    for (auto& one : daemons) {
      const auto status = one->wait_exit(START_TIMEOUT_SECONDS);
      ASSERT_TRUE(status.has_value()) << "round " << round << ": Ctrl-C lost\n" << one->output();
      EXPECT_EQ(*status, 0) << one->output();
      const auto lines = one->lines();
      ASSERT_GE(lines.size(), 2u);
      EXPECT_EQ(lines.back(), "Stopping.") << one->output();
    }
  }
}

TEST_F(DaemonLinkTest, InterruptWhileAWriteWaitsOnABoardThatDoesNotRead) {
  fakes::PtyBoard stuck;
  start_daemon({"--port", stuck.slave_path()});
  ASSERT_TRUE(stuck.wait_for_line("HEARTBEAT", 0, START_TIMEOUT_SECONDS)) << daemon->output();
  stuck.send("CMD:PROC_STREAM:ON\nCMD:STAT_STREAM:ON\nCMD:TIME_STREAM:ON\n");
  ASSERT_TRUE(stuck.wait_for_line("PROCBEGIN:", 0, 10.0)) << daemon->output();
  // It stops reading and asks for greetings until the daemon's writes block.
  stuck.set_reading(false);
  std::string requests;
  for (int i = 0; i < 3000; ++i) {
    requests += "REQ:INIT\n";
  }
  ASSERT_GT(stuck.send_what_fits(requests), 1000u);
  ASSERT_TRUE(stuck.wait_until_host_blocked()) << "the daemon kept writing";
  const std::size_t before = daemon->lines().size();
  daemon->interrupt();
  const auto status = daemon->wait_exit(10);  // generous: it ends at once, or never
  stuck.set_reading(true);                    // lets a stuck daemon go, so the test can end
  ASSERT_TRUE(status.has_value()) << "no exit after Ctrl-C\n" << daemon->output();
  EXPECT_EQ(*status, 0) << daemon->output();
  const auto lines = daemon->lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "Stopping.") << daemon->output();
  for (std::size_t i = before; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].find("Serial link lost"), std::string::npos) << "a stop is no lost link";
  }
}

TEST_F(DaemonLinkTest, BoardThatNeverAnswersIsPointedOutOnce) {
  fakes::PtyBoard mute;  // a device that takes what it is sent and says nothing
  start_daemon({"--port", mute.slave_path()});
  const std::string text =
      "No answer from the board on " + mute.slave_path() + " yet; is it the right port?";
  ASSERT_TRUE(daemon->wait_for_output(text, START_TIMEOUT_SECONDS)) << daemon->output();
  // Still once, two heartbeats later.
  const auto beat = mute.wait_for_line("HEARTBEAT", mute.line_count(), 5.0);
  ASSERT_TRUE(beat.has_value());
  ASSERT_TRUE(mute.wait_for_line("HEARTBEAT", *beat + 1, 5.0).has_value());
  expect_orderly_stop();
  EXPECT_EQ(daemon->count(text), 1u) << daemon->output();
}

TEST_F(DaemonLinkTest, GarbageAndEndlessLinesDoNotBreakTheSession) {
  start_board(1);
  start_daemon();
  ASSERT_TRUE(wait_for_lines(HostLineKind::hello, 2, START_TIMEOUT_SECONDS)) << daemon->output();

  std::mt19937 random(7);
  std::string garbage;
  for (int i = 0; i < 20000; ++i) {
    garbage += static_cast<char>(random() % 256);
  }
  board->send(garbage + "\n");
  board->send(std::string(300000, 'x'));  // no line end at all
  board->send("\nREQ:VOL\n");
  const auto answers = lines_of(HostLineKind::vol_sync).size();
  ASSERT_TRUE(wait_for_lines(HostLineKind::vol_sync, answers + 1, 10.0)) << daemon->output();

  // Still one session, still beating, and idle again: no core spinning on leftovers.
  const double cpu_before = daemon->cpu_seconds();
  const auto beats = lines_of(HostLineKind::heartbeat).size();
  ASSERT_TRUE(wait_for_lines(HostLineKind::heartbeat, beats + 1, 5.0));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LT(daemon->cpu_seconds() - cpu_before, 1.5);
  EXPECT_EQ(board->summary().sessions, 1);
  EXPECT_EQ(daemon->count("Serial link lost"), 0u) << daemon->output();
  EXPECT_EQ(daemon->count("No answer from the board"), 0u) << daemon->output();
  expect_no_violations();
  expect_orderly_stop();
}

TEST_F(DaemonLinkTest, NoPortToChooseEndsWithStatusOne) {
  // Without --port it lists and asks; with no console input it cannot choose either way.
  start_daemon(std::vector<std::string>{});
  const auto status = daemon->wait_exit(20);
  ASSERT_TRUE(status.has_value()) << daemon->output();
  EXPECT_EQ(*status, 1) << daemon->output();
  EXPECT_TRUE(daemon->count("No serial devices found.") == 1 ||
              daemon->count("No port chosen: the console input ended.") == 1)
      << daemon->output();
  EXPECT_EQ(daemon->count("Using "), 0u);
}

TEST_F(DaemonLinkTest, CommandLineHelpAndUsageErrors) {
  start_daemon({"--help"});
  ASSERT_EQ(daemon->wait_exit(10), 0);
  const std::string help = daemon->output();
  for (const char* text :
       {"Q9 Pelorin host daemon", "--port", "Serial port to use (skips the interactive prompt)",
        "--verbose", "Log every serial line", "--estimate-temps",
        "Values will look plausible but are NOT measurements."}) {
    EXPECT_NE(help.find(text), std::string::npos) << text << "\n" << help;
  }
  start_daemon({"--bogus"});
  const auto status = daemon->wait_exit(10);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_NE(daemon->output().find("--bogus"), std::string::npos) << daemon->output();
}

TEST_F(DaemonLinkTest, EstimatedTemperaturesFillWhatNoSensorReads) {
  start_board(4);
  start_daemon({"--port", link, "--estimate-temps"});
  ASSERT_TRUE(wait_for_lines(HostLineKind::temp, 2, START_TIMEOUT_SECONDS)) << daemon->output();
  // With estimation on, CPU, motherboard and drive always carry a value (measured or
  // synthesised); only the GPU may stay unavailable.
  for (const auto& line : lines_of(HostLineKind::temp)) {
    const auto fields = board::split_fields(std::string_view(line.text).substr(5), ',');
    ASSERT_EQ(fields.size(), 4u) << line.text;
    EXPECT_NE(fields[0], "-1") << line.text;
    EXPECT_NE(fields[2], "-1") << line.text;
    EXPECT_NE(fields[3], "-1") << line.text;
  }
  expect_no_violations();
  expect_orderly_stop();
}

TEST_F(DaemonLinkTest, VerbosePrintsEveryReceivedLine) {
  start_board(1);
  start_daemon({"--port", link, "--verbose"});
  ASSERT_TRUE(wait_for_lines(HostLineKind::hello, 2, START_TIMEOUT_SECONDS)) << daemon->output();
  board->send("SCREEN: 5 \nDBG:DEMO_ON\nTCAL:DONE:1.5\n");
  // The calibration message is printed after its "Received:" trace, so it is the last to wait for.
  EXPECT_TRUE(daemon->wait_for_output("Touch calibration: DONE:1.5", 5.0)) << daemon->output();
  EXPECT_EQ(daemon->count("Received: TCAL:DONE:1.5"), 1u);
  EXPECT_EQ(daemon->count("Received: SCREEN: 5"), 1u);
  EXPECT_EQ(daemon->count("Received: REQ:INIT"), 1u);
  EXPECT_EQ(daemon->count("Touch calibration: DONE:1.5"), 1u);
  expect_orderly_stop();
}

}  // namespace
}  // namespace pelorin::testing
