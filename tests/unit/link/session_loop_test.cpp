// The session loop on a driven clock: the fake port advances the ManualClock whenever the loop
// waits, so seconds of session run in milliseconds.
#include "listener/link/session_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "common/trace.h"
#include "fakes/fake_roles.h"
#include "fakes/fake_serial_port.h"
#include "session_test_support.h"

namespace pelorin {
namespace {

using fakes::FakeSerialPort;
using fakes::FakeWorld;
using testing_support::CapturedLines;

constexpr double T0 = 1000.0;
constexpr double PASS_SLACK = PASS_WAIT_SECONDS + 1e-9;

class SessionLoopTest : public ::testing::Test {
 protected:
  // Runs the session until the clock passes T0 + seconds.
  void run_for(double seconds) {
    port.on_wait = [this, seconds](double now) {
      if (hook) {
        hook(now);
      }
      if (now >= T0 + seconds) {
        stop.set();
      }
    };
    SessionDeps deps = world.deps();
    deps.clock = clock;
    run_session(port, deps, &stop);
  }

  // Lines the host wrote that begin with prefix, with their times.
  std::vector<std::pair<double, std::string>> sent(const std::string& prefix) const {
    std::vector<std::pair<double, std::string>> out;
    for (const auto& line : port.lines()) {
      if (line.second.rfind(prefix, 0) == 0) {
        out.push_back(line);
      }
    }
    return out;
  }

  // Host lines written after the greeting (the first 6 or 7 lines).
  std::vector<std::string> after_greeting() const {
    auto all = port.line_texts();
    const std::size_t greeting = world.weather->line.empty() ? 6 : 7;
    return std::vector<std::string>(all.begin() + static_cast<long>(greeting), all.end());
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(T0);
  FakeSerialPort port{*clock};
  FakeWorld world;
  Event stop;
  std::function<void(double)> hook;
  CapturedLines printed;
};

TEST_F(SessionLoopTest, GreetingComesFirstAndInOrder) {
  world.weather->line = "WEATHER:Here|20.0";
  run_for(0.05);
  const auto lines = port.line_texts();
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
            (std::vector<std::string>{"HOST:HELLO", "REQ:VER", "VOL_SYNC:40", "MUTE_SYNC:0"}));
  EXPECT_EQ(lines[4].rfind("SYSINFO:", 0), 0u);
  EXPECT_EQ(lines[5].rfind("TIME:", 0), 0u);
  EXPECT_EQ(lines[6], "WEATHER:Here|20.0");
  ASSERT_GE(printed.lines.size(), 3u);
  EXPECT_EQ(printed.lines[0], "Connected to ESP32...");
  EXPECT_EQ(printed.lines[1], "Listening for ESP32 commands and streaming host data on demand...");
  EXPECT_EQ(printed.lines[2], "");
}

TEST_F(SessionLoopTest, SessionStartsTheSamplerFromTheDefaults) {
  run_for(0.05);
  ASSERT_GE(world.sampler->calls.size(), 2u);
  EXPECT_EQ(world.sampler->calls[0], "sort_by_ram=0");
  EXPECT_EQ(world.sampler->calls[1], "hide_idle=1");
}

TEST_F(SessionLoopTest, LinesArrivingTogetherAreAllHandledBeforePeriodicSends) {
  port.board_sends("CMD:STAT_STREAM:ON\nCMD:TEMPS_STREAM:ON\nREQ:VOL\n",
                   T0 + HEARTBEAT_INTERVAL_SECONDS);
  run_for(2.005);
  const auto lines = after_greeting();
  std::vector<std::string> tail;
  for (const auto& l : lines) {
    if (l.rfind("VOL_SYNC", 0) == 0 || l.rfind("MUTE", 0) == 0 || l.rfind("STAT", 0) == 0 ||
        l.rfind("TEMP", 0) == 0 || l == "HEARTBEAT") {
      tail.push_back(l);
    }
  }
  EXPECT_EQ(tail, (std::vector<std::string>{"STAT:12,56,34,7,1", "TEMP:45,50,-1,38", "VOL_SYNC:40",
                                            "MUTE_SYNC:0", "HEARTBEAT"}));
  EXPECT_TRUE(printed.contains("[stream] STAT_STREAM:ON"));
  EXPECT_TRUE(printed.contains("[stream] TEMPS_STREAM:ON"));
}

TEST_F(SessionLoopTest, StreamIntervalsAreMinimumSpacings) {
  port.board_sends("CMD:STAT_STREAM:ON\n", T0 + 0.3);
  port.board_sends("CMD:TEMPS_STREAM:ON\n", T0 + 0.3);
  port.board_sends("CMD:TIME_STREAM:ON\n", T0 + 0.3);
  run_for(3.0);
  const std::vector<std::pair<std::string, double>> streams = {{"STAT:", STAT_INTERVAL_SECONDS},
                                                               {"TEMP:", TEMPS_INTERVAL_SECONDS}};
  for (const auto& [prefix, interval] : streams) {
    const auto lines = sent(prefix);
    ASSERT_GE(lines.size(), 2u) << prefix;
    EXPECT_DOUBLE_EQ(lines[0].first, T0 + 0.3) << prefix;  // at once
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const double gap = lines[i].first - lines[i - 1].first;
      EXPECT_GE(gap, interval - 1e-9) << prefix;
      EXPECT_LE(gap, interval + PASS_SLACK) << prefix;
    }
  }
  // The clock stream: the greeting's TIME, then at once, then every 0.5 s.
  const auto times = sent("TIME:");
  ASSERT_GE(times.size(), 6u);
  EXPECT_DOUBLE_EQ(times[1].first, T0 + 0.3);
  EXPECT_GE(times[2].first - times[1].first, TIME_INTERVAL_SECONDS - 1e-9);
}

TEST_F(SessionLoopTest, StreamOffStopsPeriodicSends) {
  port.board_sends("CMD:STAT_STREAM:ON\n", T0 + 0.1);
  port.board_sends("CMD:STAT_STREAM:OFF\n", T0 + 1.0);
  run_for(3.0);
  const auto lines = sent("STAT:");
  ASSERT_FALSE(lines.empty());
  EXPECT_LE(lines.back().first, T0 + 1.0);
}

TEST_F(SessionLoopTest, ReqInitAnswersWithTheGreetingStreamsEvenWhenOff) {
  world.weather->line = "WEATHER:W";
  port.board_sends("REQ:INIT\n", T0 + 0.05);
  run_for(0.1);
  EXPECT_EQ(after_greeting().size(), 6u);
  auto lines = after_greeting();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "HOST:HELLO");
  EXPECT_EQ(lines[1], "VOL_SYNC:40");
  EXPECT_EQ(lines[2], "MUTE_SYNC:0");
  EXPECT_EQ(lines[3].rfind("TIME:", 0), 0u);
  EXPECT_EQ(lines[4].rfind("SYSINFO:", 0), 0u);
  EXPECT_EQ(lines[5], "WEATHER:W");
}

TEST_F(SessionLoopTest, InvalidVolumeIsReportedAndTheSessionGoesOn) {
  port.board_sends("CMD:VOL:abc\n", T0 + 0.05);
  port.board_sends("REQ:VOL\n", T0 + 0.1);
  run_for(0.15);
  EXPECT_TRUE(printed.contains("Command handling failed: invalid volume 'abc'"));
  EXPECT_EQ(after_greeting(), (std::vector<std::string>{"VOL_SYNC:40", "MUTE_SYNC:0"}));
  EXPECT_TRUE(world.volume->set_volume_calls.empty());
}

TEST_F(SessionLoopTest, PortFailureInsideAHandledLineIsAFailedCommand) {
  port.board_sends("REQ:VOL\n", T0 + 0.05);
  port.fail_after_writes = 6;  // the greeting gets through, the answer does not
  EXPECT_THROW(run_for(1.0), platform::SerialError);
  EXPECT_EQ(printed.count_prefix("Command handling failed: port /dev/fake hung up"), 1u);
}

TEST_F(SessionLoopTest, WeatherRetriesEverySecondThenEveryThirtySeconds) {
  port.board_sends("CMD:WEATHER_STREAM:ON\n", T0 + 0.1);
  hook = [this](double now) {
    if (now >= T0 + 3.5) {
      world.weather->line = "WEATHER:Now";
    }
  };
  run_for(70.0);
  const auto lines = sent("WEATHER:");
  ASSERT_EQ(lines.size(), 3u);
  // Requests: the greeting, the refresh at 0.1, then 1.1, 2.1, 3.1 (empty), 4.1 (sent)...
  // Each retry counts from the pass that made it, so up to one pass per retry is added.
  EXPECT_NEAR(lines[0].first, T0 + 4.1, 4 * PASS_SLACK);
  EXPECT_NEAR(lines[1].first - lines[0].first, WEATHER_INTERVAL_SECONDS, PASS_SLACK);
  EXPECT_NEAR(lines[2].first - lines[1].first, WEATHER_INTERVAL_SECONDS, PASS_SLACK);
  EXPECT_EQ(world.weather->requests, 2 + 3 + 3);
}

TEST_F(SessionLoopTest, HeartbeatAndVolumePushWithNoStreamOn) {
  hook = [this](double now) {
    if (now >= T0 + 3.0) {
      world.volume->volume = 65;
    }
    if (now >= T0 + 4.0) {
      world.volume->muted = true;
    }
  };
  run_for(6.5);
  const auto beats = sent("HEARTBEAT");
  ASSERT_EQ(beats.size(), 3u);
  EXPECT_NEAR(beats[0].first, T0 + 2.0, PASS_SLACK);
  EXPECT_NEAR(beats[1].first, T0 + 4.0, 2 * PASS_SLACK);
  const auto volumes = sent("VOL_SYNC:");
  ASSERT_EQ(volumes.size(), 2u);  // greeting, then the change
  EXPECT_EQ(volumes[1].second, "VOL_SYNC:65");
  EXPECT_LE(volumes[1].first - (T0 + 3.0), VOLUME_POLL_INTERVAL_SECONDS + PASS_SLACK);
  const auto mutes = sent("MUTE_SYNC:");
  ASSERT_EQ(mutes.size(), 2u);
  EXPECT_EQ(mutes[1].second, "MUTE_SYNC:1");
  EXPECT_LE(mutes[1].first - (T0 + 4.0), VOLUME_POLL_INTERVAL_SECONDS + PASS_SLACK);
}

TEST_F(SessionLoopTest, PushedVolumeChangeIsSentAtOnceAndThePollSlowsDown) {
  world.volume->pushes = true;
  std::vector<double> changed_at;
  hook = [&](double now) {
    if (changed_at.empty() && now >= T0 + 3.0) {
      changed_at.push_back(now);
      world.volume->change(65, false);  // as from the audio system's thread, mid-wait
    } else if (changed_at.size() == 1 && now >= T0 + 4.0) {
      changed_at.push_back(now);
      world.volume->change(65, true);
    }
  };
  run_for(10.0);
  const auto volumes = sent("VOL_SYNC:");
  ASSERT_EQ(volumes.size(), 2u);
  EXPECT_EQ(volumes[1].second, "VOL_SYNC:65");
  ASSERT_EQ(changed_at.size(), 2u);
  EXPECT_DOUBLE_EQ(volumes[1].first, changed_at[0]);
  const auto mutes = sent("MUTE_SYNC:");
  ASSERT_EQ(mutes.size(), 2u);
  EXPECT_EQ(mutes[1].second, "MUTE_SYNC:1");
  EXPECT_DOUBLE_EQ(mutes[1].first, changed_at[1]);
  // The poll is a safety net now: the first one at 0.2 s, then every 2 s, and the two pushes.
  EXPECT_LE(world.volume->volume_reads, 1 + 1 + 5 + 2);
  EXPECT_LE(port.waits, 15);
  EXPECT_EQ(sent("HEARTBEAT").size(), 5u);
  EXPECT_FALSE(world.volume->change_listener) << "the session left its listener behind";
}

// Where the volume is pushed, its safety-net poll goes out in the heartbeat's passes: an idle
// session wakes for the heartbeat alone.
TEST_F(SessionLoopTest, SafetyNetPollOfAPushedVolumeRidesWithTheHeartbeat) {
  world.volume->pushes = true;
  std::vector<double> read_at;
  world.volume->on_volume_read = [&] { read_at.push_back(clock->now()); };
  port.board_sends("REQ:VOL\n", T0 + 0.05);  // a board that answers: no silence warning due
  run_for(20.0);
  const auto beats = sent("HEARTBEAT");
  ASSERT_EQ(beats.size(), 10u);
  // The session's first reading, the answer to the board and the first poll at 0.2 s, then one
  // in each heartbeat's pass.
  ASSERT_GE(read_at.size(), 5u);
  for (std::size_t i = 0; i < read_at.size(); ++i) {
    if (read_at[i] <= T0 + VOLUME_POLL_INTERVAL_SECONDS + PASS_SLACK) {
      continue;
    }
    const bool with_a_beat = std::any_of(
        beats.begin(), beats.end(), [&](const auto& beat) { return beat.first == read_at[i]; });
    EXPECT_TRUE(with_a_beat) << "volume poll at T0 + " << read_at[i] - T0 << " s";
  }
  EXPECT_LE(port.waits, static_cast<int>(beats.size()) + 4);
}

TEST_F(SessionLoopTest, BoardVolumeChangeIsNotEchoedUnlessCorrected) {
  port.board_sends("CMD:VOL:55\n", T0 + 0.5);
  port.board_sends("CMD:MUTE\n", T0 + 0.6);
  port.board_sends("CMD:VOL:150\n", T0 + 1.0);
  run_for(1.5);
  const auto volumes = sent("VOL_SYNC:");
  ASSERT_EQ(volumes.size(), 2u);
  EXPECT_EQ(volumes[1].second, "VOL_SYNC:100");
  EXPECT_LE(volumes[1].first - (T0 + 1.0), VOLUME_POLL_INTERVAL_SECONDS + PASS_SLACK);
  EXPECT_EQ(sent("MUTE_SYNC:").size(), 1u);  // only the greeting's
}

// The answer to REQ:VOL or REQ:INIT is what the board shows from then on: the next poll does not
// send it again. Each case: what the board sends at T0 + 0.5 (with the PC's change at that
// moment, if any), and the volume and mute lines that follow the greeting's.
struct VolumeAnswerCase {
  std::string board;
  std::optional<int> pc_volume;
  bool pc_muted;
  std::vector<std::string> volume_lines;
  std::vector<std::string> mute_lines;
};

TEST_F(SessionLoopTest, AnswerToTheBoardIsNotSentAgainByThePoll) {
  const std::vector<VolumeAnswerCase> cases = {
      // The board set 150; the answer says 100, the poll must not say it again.
      {"CMD:VOL:150\nREQ:VOL\n", std::nullopt, false, {"VOL_SYNC:100"}, {"MUTE_SYNC:0"}},
      {"CMD:VOL:150\nREQ:INIT\n", std::nullopt, false, {"VOL_SYNC:100"}, {"MUTE_SYNC:0"}},
      // The PC changed just before the board asked.
      {"REQ:VOL\n", 65, true, {"VOL_SYNC:65"}, {"MUTE_SYNC:1"}},
      {"REQ:INIT\n", 65, true, {"VOL_SYNC:65"}, {"MUTE_SYNC:1"}},
  };
  for (const auto& c : cases) {
    auto case_clock = std::make_shared<ManualClock>(T0);
    FakeSerialPort case_port{*case_clock};
    FakeWorld case_world;
    Event case_stop;
    bool told = false;
    case_port.on_wait = [&](double now) {
      if (!told && now >= T0 + 0.5) {
        told = true;
        if (c.pc_volume) {
          case_world.volume->volume = *c.pc_volume;
          case_world.volume->muted = c.pc_muted;
        }
        case_port.board_sends(c.board, now);
      }
      if (now >= T0 + 3.0) {
        case_stop.set();
      }
    };
    SessionDeps deps = case_world.deps();
    deps.clock = case_clock;
    run_session(case_port, deps, &case_stop);
    std::vector<std::string> volumes;
    std::vector<std::string> mutes;
    for (const auto& line : case_port.line_texts()) {
      if (line.rfind("VOL_SYNC:", 0) == 0) {
        volumes.push_back(line);
      } else if (line.rfind("MUTE_SYNC:", 0) == 0) {
        mutes.push_back(line);
      }
    }
    ASSERT_FALSE(volumes.empty());
    ASSERT_FALSE(mutes.empty());
    EXPECT_EQ(std::vector<std::string>(volumes.begin() + 1, volumes.end()), c.volume_lines)
        << c.board;
    EXPECT_EQ(std::vector<std::string>(mutes.begin() + 1, mutes.end()), c.mute_lines) << c.board;
  }
}

TEST_F(SessionLoopTest, ProcessTableFollowsTheSnapshotVersion) {
  world.sampler->version = 4;
  port.board_sends("CMD:PROC_STREAM:ON\n", T0 + 0.1);
  std::optional<double> published_at;
  hook = [&](double now) {
    if (!published_at && now >= T0 + 1.0) {
      published_at = now;
      world.sampler->publish(5);  // as from the sampler thread, in the middle of a wait
    }
  };
  run_for(2.0);
  const auto batches = sent("PROCBEGIN:");
  ASSERT_EQ(batches.size(), 2u);  // at once, then version 5 once
  EXPECT_NEAR(batches[0].first, T0 + 0.1, 1e-9);
  ASSERT_TRUE(published_at.has_value());
  EXPECT_DOUBLE_EQ(batches[1].first, *published_at);  // the wait ended at once
  EXPECT_EQ(batches[0].second, "PROCBEGIN:0");
  EXPECT_FALSE(world.sampler->snapshot_listener) << "the session left its listener behind";
}

// A snapshot that comes just before the loop wakes for a turn anyway goes out in that turn's
// pass, after its STAT line; one that comes long before a turn still ends the wait at once.
TEST_F(SessionLoopTest, SnapshotJustBeforeATurnGoesOutWithItOtherwiseAtOnce) {
  struct Case {
    const char* name;
    double published;  // seconds after T0; STAT turns at T0 + 0.6, 1.1, 1.6, ...
    double table;
  };
  const Case cases[] = {
      {"30 ms before a turn", 1.07, 1.1},
      {"350 ms before a turn", 0.75, 0.75},
      {"just after a turn", 1.12, 1.12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto case_clock = std::make_shared<ManualClock>(T0);
    FakeSerialPort driven{*case_clock};
    FakeWorld case_world;
    case_world.volume->pushes = true;  // polled with the heartbeat only: no turn in between
    case_world.sampler->version = 4;
    driven.board_sends("CMD:STAT_STREAM:ON\nCMD:PROC_STREAM:ON\n", T0 + 0.1);
    // A board line makes a pass, and so a wait, begin when the snapshot comes.
    driven.board_sends("REQ:VOL\n", T0 + c.published);
    Event case_stop;
    driven.on_wait = [&](double now) {
      if (now >= T0 + c.published && case_world.sampler->version == 4) {
        case_world.sampler->publish(5);  // as from the sampler thread, in the middle of a wait
      }
      if (now >= T0 + 2.0) {
        case_stop.set();
      }
    };
    SessionDeps deps = case_world.deps();
    deps.clock = case_clock;
    run_session(driven, deps, &case_stop);
    std::vector<std::pair<double, std::string>> tables;
    std::optional<double> stat_with_table;
    for (const auto& line : driven.lines()) {
      if (line.second.rfind("PROCBEGIN:", 0) == 0) {
        tables.push_back(line);
      } else if (line.second.rfind("STAT:", 0) == 0 && tables.size() == 1) {
        stat_with_table = line.first;
      }
    }
    ASSERT_EQ(tables.size(), 2u);
    EXPECT_NEAR(tables[1].first, T0 + c.table, 1e-9);
    if (c.table != c.published) {
      ASSERT_TRUE(stat_with_table.has_value());
      EXPECT_DOUBLE_EQ(*stat_with_table, tables[1].first) << "not with the turn";
    }
  }
}

// With the loads streaming, the heartbeat and the volume poll that rides with it move onto the
// loads' turns, so that they wake the loop for nothing of their own.
TEST_F(SessionLoopTest, HeartbeatMovesOntoTheLoadTurns) {
  world.volume->pushes = true;
  std::vector<double> read_at;
  world.volume->on_volume_read = [&] { read_at.push_back(clock->now()); };
  port.board_sends("CMD:STAT_STREAM:ON\n", T0 + 0.3);  // turns at T0 + 0.3 + k * 0.5
  run_for(9.0);
  const auto stats = sent("STAT:");
  const auto beats = sent("HEARTBEAT");
  ASSERT_GE(beats.size(), 4u);
  const auto on_a_turn = [&](double at) {
    return std::any_of(stats.begin(), stats.end(),
                       [&](const auto& stat) { return stat.first == at; });
  };
  for (std::size_t i = 0; i < beats.size(); ++i) {
    if (beats[i].first > T0 + 0.3) {
      EXPECT_TRUE(on_a_turn(beats[i].first)) << "heartbeat at T0 + " << beats[i].first - T0;
    }
    if (i > 0) {
      EXPECT_GE(beats[i].first - beats[i - 1].first,
                HEARTBEAT_INTERVAL_SECONDS - STAT_INTERVAL_SECONDS);
      EXPECT_LE(beats[i].first - beats[i - 1].first,
                HEARTBEAT_INTERVAL_SECONDS + STAT_INTERVAL_SECONDS / 2 + PASS_SLACK);
    }
  }
  for (double at : read_at) {
    if (at > T0 + 0.3) {
      EXPECT_TRUE(on_a_turn(at)) << "volume poll at T0 + " << at - T0;
    }
  }
  // No pass of their own: the turns, and the board's line.
  EXPECT_LE(port.waits, static_cast<int>(stats.size()) + 3);
}

// The sampler may publish while the board's request is being answered with the table.
TEST_F(SessionLoopTest, SnapshotPublishedWhileTheTableGoesOutIsSentToo) {
  world.sampler->version = 4;
  port.board_sends("CMD:PROC_STREAM:ON\n", T0 + 0.1);
  bool published = false;
  world.sampler->on_rows_read = [&] {
    if (!published) {
      published = true;
      world.sampler->publish(5);
    }
  };
  run_for(1.0);
  EXPECT_EQ(sent("PROCBEGIN:").size(), 2u) << "the snapshot published during the send was lost";
}

TEST_F(SessionLoopTest, SamplerThatCannotNotifyIsLookedAtEveryPassWhileTheTableIsShown) {
  world.sampler->notifies = false;
  port.board_sends("CMD:PROC_STREAM:ON\n", T0 + 0.1);
  hook = [this](double now) {
    if (now >= T0 + 1.0) {
      world.sampler->publish(5);
    }
  };
  run_for(2.0);
  const auto batches = sent("PROCBEGIN:");
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_NEAR(batches[1].first, T0 + 1.0, 2 * PASS_SLACK);
}

TEST_F(SessionLoopTest, IdleSessionSleepsUntilTheNextDeadline) {
  port.board_sends("REQ:VOL\n", T0 + 0.05);  // a board that answers: no silence warning due
  port.board_sends("REQ:VOL\n", T0 + 7.37);
  run_for(10.0);
  // The volume poll (every 0.2 s) and the heartbeat (every 2 s) are all that is due: about 50
  // waits, where a wait of 10 ms per pass made 1000.
  EXPECT_LE(port.waits, static_cast<int>(10.0 / VOLUME_POLL_INTERVAL_SECONDS) + 10);
  int short_waits = 0;
  for (double timeout : port.wait_timeouts) {
    short_waits += timeout < VOLUME_POLL_INTERVAL_SECONDS / 2 ? 1 : 0;
  }
  // Only the waits cut short by the two board lines, and deadlines a rounding error apart.
  EXPECT_LE(short_waits, 6) << "waits shorter than the next deadline";
  // A board line still ends the wait at once.
  const auto answers = sent("VOL_SYNC:");
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_DOUBLE_EQ(answers[2].first, T0 + 7.37);
  EXPECT_EQ(sent("HEARTBEAT").size(), 5u);
}

TEST_F(SessionLoopTest, StreamsOnSetTheWaitToTheirDeadlines) {
  port.board_sends("CMD:STAT_STREAM:ON\n", T0 + 0.3);
  port.board_sends("CMD:TEMPS_STREAM:ON\n", T0 + 0.3);
  run_for(4.0);
  // STAT every 0.5 s and TEMP every 1 s fall on volume polls: the waits stay about as few as
  // when idle, where a wait of 10 ms per pass made 400.
  EXPECT_LE(port.waits, static_cast<int>(4.0 / VOLUME_POLL_INTERVAL_SECONDS) + 10);
  EXPECT_GE(sent("STAT:").size(), 7u);
  EXPECT_GE(sent("TEMP:").size(), 4u);
}

TEST_F(SessionLoopTest, SortChangeResendsTheTable) {
  port.board_sends("CMD:PROC_STREAM:ON\n", T0 + 0.1);
  port.board_sends("CMD:PROC_SORT:RAM\n", T0 + 0.5);
  port.board_sends("CMD:PROC_SORT:RAM\n", T0 + 0.7);
  run_for(1.0);
  EXPECT_EQ(sent("PROCBEGIN:").size(), 2u);
}

TEST_F(SessionLoopTest, QueuedCommandsGoOutAfterTheGreetingInOrder) {
  world.queue->put("GOTO:5");
  world.queue->put("DEMO:ON");
  run_for(0.02);
  const auto lines = after_greeting();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "GOTO:5");
  EXPECT_EQ(lines[1], "DEMO:ON");
  EXPECT_TRUE(world.queue->empty());
  EXPECT_NEAR(sent("GOTO:5")[0].first, T0, 1e-9);  // end of the first pass
}

TEST_F(SessionLoopTest, QueuedCommandWakesTheWaitAndListenerIsRemovedAfter) {
  std::optional<double> put_at;
  hook = [&](double now) {
    if (!put_at && now >= T0 + 0.5) {
      put_at = now;
      world.queue->put("GOTO:2");  // as from another thread: interrupts the wait
    }
  };
  run_for(1.0);
  const auto gotos = sent("GOTO:2");
  ASSERT_EQ(gotos.size(), 1u);
  // Interrupted wait: no time passed between the put and the write.
  ASSERT_TRUE(put_at.has_value());
  EXPECT_DOUBLE_EQ(gotos[0].first, *put_at);
  // After the session the queue no longer reaches into the port.
  world.queue->put("GOTO:3");
  const double before = clock->now();
  port.on_wait = nullptr;
  port.cancelled = false;  // the stop cancelled the port; look at the wait itself
  EXPECT_FALSE(port.wait_for_input(0.01));
  EXPECT_GT(clock->now(), before);
}

TEST_F(SessionLoopTest, LostPortWhileDrainingEndsTheDrainThenTheSession) {
  world.queue->put("GOTO:1");
  world.queue->put("GOTO:2");
  port.fail_after_writes = 6;  // the greeting only
  EXPECT_THROW(run_for(1.0), platform::SerialError);
  EXPECT_EQ(world.queue->size(), 1u);  // the one taken is gone, the other waits
}

TEST_F(SessionLoopTest, StallOfASteppedCallIsReportedWithTwoDecimals) {
  bool slowed = false;
  world.volume->on_volume_read = [&] {
    if (!slowed && clock->now() >= T0 + 0.2) {
      slowed = true;
      clock->advance(1.2);
    }
  };
  run_for(2.0);
  EXPECT_TRUE(
      printed.contains("STALL: volume_poll blocked the serial loop for 1.20s (device goes offline "
                       "past 8s)"));
  EXPECT_EQ(printed.count_prefix("STALL: "), 1u);
}

TEST_F(SessionLoopTest, StallOfAHandledLineNamesTheLine) {
  world.sampler->on_gpu_read = [&] { clock->advance(1.5); };
  port.board_sends("CMD:STAT_STREAM:ON\n", T0 + 0.1);
  run_for(0.2);
  // The refresh send is not stepped; the periodic one is.
  EXPECT_TRUE(printed.contains(
      "STALL: send_stats blocked the serial loop for 1.50s (device goes offline past 8s)"));
  world.sampler->on_gpu_read = nullptr;
}

TEST_F(SessionLoopTest, HandleStepNameCarriesTheFirst28Characters) {
  port.board_sends("DBG:DEMO_INTERVAL=2000=padding-beyond-28\n", T0 + 0.05);
  port.on_wait = [this](double now) {
    if (now >= T0 + 0.1) {
      stop.set();
    }
  };
  SessionDeps deps = world.deps();
  deps.clock = clock;
  deps.event_callback = [this](DeviceEventKind, const DeviceEventValue&) { clock->advance(2.0); };
  run_session(port, deps, &stop);
  EXPECT_TRUE(
      printed.contains("STALL: handle(DBG:DEMO_INTERVAL=2000=paddi) blocked the serial loop for "
                       "2.00s (device goes offline past 8s)"));
}

TEST_F(SessionLoopTest, AStepThatFailsSlowlyIsTimedToo) {
  port.board_sends("REQ:VOL\n", T0 + 0.05);
  port.fail_after_writes = 6;  // the greeting gets through, the answer does not
  bool slowed = false;
  world.volume->on_volume_read = [&] {
    if (!slowed && clock->now() >= T0 + 0.05) {
      slowed = true;
      clock->advance(1.3);
    }
  };
  EXPECT_THROW(run_for(3.0), platform::SerialError);
  EXPECT_TRUE(printed.contains(
      "STALL: handle(REQ:VOL) blocked the serial loop for 1.30s (device goes offline past 8s)"));
  EXPECT_EQ(printed.count_prefix("Command handling failed: port /dev/fake hung up"), 1u);
}

// A media player that never answers: the press is held until the test lets it go.
struct HeldKeyboard : KeyboardRole {
  std::mutex mutex;
  std::condition_variable changed;
  int presses = 0;
  bool released = false;
  void press(const std::string&) override {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return released; });
    ++presses;
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

TEST_F(SessionLoopTest, SlowKeyPressesAndLaunchesDoNotHoldTheLoop) {
  auto keyboard = std::make_shared<HeldKeyboard>();
  std::string burst;
  for (int i = 0; i < 40; ++i) {
    burst += "CMD:PLAY\nCMD:OPEN_WEBSITE\n";
  }
  port.board_sends(burst, T0 + 0.1);
  port.board_sends("REQ:VOL\n", T0 + 0.2);
  port.on_wait = [&](double now) {
    if (now >= T0 + 5.0) {
      keyboard->release();  // the session end waits for the press that runs
      stop.set();
    }
  };
  SessionDeps deps = world.deps();
  deps.clock = clock;
  deps.keyboard = keyboard;
  run_session(port, deps, &stop);
  EXPECT_EQ(sent("HEARTBEAT").size(), 2u);
  const auto answers = sent("VOL_SYNC:");
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_NEAR(answers[1].first, T0 + 0.2, PASS_SLACK);
  EXPECT_EQ(printed.count_prefix("STALL: "), 0u);
  // The burst repeats one launch: it is done once, and the repeat told once.
  EXPECT_EQ(
      printed.count_prefix("Ignored CMD:OPEN_WEBSITE: the same request came less than 2 s ago."),
      1u);
  EXPECT_EQ(world.shell->opened.size(), 1u);
}

TEST_F(SessionLoopTest, SilentBoardIsReportedOnceFiveSecondsAfterTheGreeting) {
  std::optional<double> warned_at;
  hook = [&](double now) {
    if (!warned_at && printed.count_prefix("No answer from the board") > 0) {
      warned_at = now;
    }
  };
  run_for(12.0);
  EXPECT_EQ(printed.count_prefix("No answer from the board"), 1u);
  EXPECT_TRUE(printed.contains("No answer from the board on /dev/fake yet; is it the right port?"));
  ASSERT_TRUE(warned_at.has_value());
  EXPECT_GE(*warned_at, T0 + NO_ANSWER_WARNING_SECONDS);
  EXPECT_LE(*warned_at, T0 + NO_ANSWER_WARNING_SECONDS + PASS_SLACK);
}

TEST_F(SessionLoopTest, BoardThatAnswersIsNotReportedSilent) {
  port.board_sends("REQ:INIT\n", T0 + 4.9);
  run_for(12.0);
  EXPECT_EQ(printed.count_prefix("No answer from the board"), 0u);
}

TEST_F(SessionLoopTest, InputFloodLeavesRoomForTheHeartbeat) {
  // 2000 lines at once, each taking 10 ms to handle: 20 s of input.
  constexpr int LINES = 2000;
  for (int i = 0; i < LINES; ++i) {
    port.board_sends("REQ:VOL\n", T0 + 0.1);
  }
  world.volume->on_volume_read = [this] { clock->advance(0.010); };
  run_for(25.0);
  const auto beats = sent("HEARTBEAT");
  ASSERT_GE(beats.size(), 10u);
  double longest = 0;
  for (std::size_t i = 1; i < beats.size(); ++i) {
    longest = std::max(longest, beats[i].first - beats[i - 1].first);
  }
  EXPECT_LE(longest, HEARTBEAT_INTERVAL_SECONDS + INPUT_BUDGET_SECONDS + 0.05);
  // Nothing was dropped: every line got its answer.
  EXPECT_EQ(sent("VOL_SYNC:").size(), static_cast<std::size_t>(LINES) + 1);
}

TEST_F(SessionLoopTest, QueuedLineWithALineBreakIsRefusedAndTheRestGoOut) {
  world.queue->put("SET:BG_COLOR:#00FF00\nGOTO:5");
  world.queue->put("SET:LED_COLOR:#FFFFFF");
  run_for(0.02);
  const auto lines = after_greeting();
  EXPECT_EQ(lines, (std::vector<std::string>{"SET:LED_COLOR:#FFFFFF"}));
  EXPECT_TRUE(printed.contains(
      "Refused to send a line with a line break inside: SET:BG_COLOR:#00FF00\\nGOTO:5"));
  EXPECT_TRUE(world.queue->empty());
}

TEST_F(SessionLoopTest, BoardTextInLogLinesIsEscaped) {
  VERBOSE = true;
  port.board_sends("CMD:X_STREAM:\x1b[2J\x07\n", T0 + 0.05);
  run_for(0.1);
  VERBOSE = false;
  EXPECT_TRUE(printed.contains("[stream] X_STREAM:\\x1b[2J\\x07"));
  EXPECT_TRUE(printed.contains("Received: CMD:X_STREAM:\\x1b[2J\\x07"));
  for (const auto& line : printed.lines) {
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  }
}

TEST_F(SessionLoopTest, StopFlagLeavesWaitingLinesUnread) {
  port.board_sends("CMD:PLAY\n", T0 + 0.5);
  // Stop is set during the wait in which the line arrives.
  hook = [this](double now) {
    if (now + port.wait_timeouts.back() >= T0 + 0.5) {
      stop.set();
    }
  };
  run_for(10.0);
  EXPECT_TRUE(world.keyboard->presses.empty());
  // The stop cancelled the port, which also ended that wait early; look at what it holds once
  // the line is in.
  port.cancelled = false;
  clock->advance(T0 + 0.5 - clock->now());
  EXPECT_GT(port.bytes_waiting(), 0u);
}

TEST_F(SessionLoopTest, ReconnectEventEndsTheSession) {
  Event reconnect;
  port.on_wait = [&](double now) {
    if (now >= T0 + 0.3) {
      reconnect.set();
    }
  };
  SessionDeps deps = world.deps();
  deps.clock = clock;
  run_session(port, deps, nullptr, &reconnect);
  EXPECT_GE(clock->now(), T0 + 0.3);
}

TEST_F(SessionLoopTest, FramingJoinsLateHalvesAndSkipsEmptyLines) {
  // The second half comes 0.1 s later, five read time-outs: still one line.
  port.board_sends("CMD:PL", T0 + 0.1);
  port.board_sends("AY\n", T0 + 0.2);
  port.board_sends("\r\n  \r\nCMD:NEXT \r\n", T0 + 0.3);
  port.board_sends(
      "\xFF"
      "CMD:PREV\xFE\n",
      T0 + 0.4);
  run_for(0.5);
  EXPECT_EQ(world.keyboard->presses,
            (std::vector<std::string>{"playpause", "nexttrack", "prevtrack"}));
}

TEST_F(SessionLoopTest, MediaStreamSendsOncePerSecondWithCover) {
  world.media->state = MediaState{1, 3.0, 100.0, "Tune", "Act"};
  world.media->cover = std::string(300, 'B');
  port.board_sends("CMD:MEDIA_STREAM:ON\n", T0 + 0.1);
  hook = [this](double now) { world.media->state.position_seconds = 3.0 + (now - T0); };
  run_for(2.5);
  const auto media = sent("MEDIA:");
  ASSERT_EQ(media.size(), 1u);
  EXPECT_EQ(media[0].second, "MEDIA:1|3|100|Tune|Act");
  EXPECT_EQ(sent("MEDIACOVER:BEGIN:300").size(), 1u);
  const auto positions = sent("MPOS:");
  ASSERT_EQ(positions.size(), 2u);
  EXPECT_NEAR(positions[0].first, T0 + 1.1, PASS_SLACK);
  EXPECT_NEAR(positions[1].first - positions[0].first, MEDIA_INTERVAL_SECONDS, PASS_SLACK);
}

TEST_F(SessionLoopTest, NewNowPlayingStateIsSentAtOnceWhileTheMediaStreamIsOn) {
  world.media->state = MediaState{1, 3.0, 100.0, "Tune", "Act"};
  port.board_sends("CMD:MEDIA_STREAM:ON\n", T0 + 0.1);
  port.board_sends("CMD:MEDIA_STREAM:OFF\n", T0 + 3.0);
  std::vector<double> published_at;
  hook = [&](double now) {
    // As from the media thread, in the middle of a wait: half-way to the next turn.
    if (published_at.empty() && now >= T0 + 0.6) {
      published_at.push_back(now);
      world.media->cover = std::string(300, 'C');
      world.media->publish(MediaState{1, 0.0, 200.0, "Next", "Act"});
    } else if (published_at.size() == 1 && now >= T0 + 3.5) {
      published_at.push_back(now);  // the stream is off: nothing goes out
      world.media->publish(MediaState{2, 0.0, 200.0, "Later", "Act"});
    }
  };
  run_for(5.0);
  const auto media = sent("MEDIA:");
  ASSERT_EQ(media.size(), 2u);
  EXPECT_EQ(media[0].second, "MEDIA:1|3|100|Tune|Act");
  EXPECT_EQ(media[1].second, "MEDIA:1|0|200|Next|Act");
  ASSERT_EQ(published_at.size(), 2u);
  EXPECT_DOUBLE_EQ(media[1].first, published_at[0]);  // the wait ended at once
  const auto covers = sent("MEDIACOVER:BEGIN:300");
  ASSERT_EQ(covers.size(), 1u);
  EXPECT_DOUBLE_EQ(covers[0].first, published_at[0]);
  // The next turn counts from the send that the news brought.
  const auto positions = sent("MPOS:");
  ASSERT_FALSE(positions.empty());
  EXPECT_NEAR(positions[0].first - published_at[0], MEDIA_INTERVAL_SECONDS, PASS_SLACK);
  for (const auto& line : port.lines()) {
    EXPECT_EQ(line.second.find("Later"), std::string::npos) << "sent while the stream was off";
  }
  EXPECT_FALSE(world.media->change_listener) << "the session left its listener behind";
}

TEST_F(SessionLoopTest, MediaSamplerThatCannotNotifyIsSentOnItsTurn) {
  world.media->notifies = false;
  world.media->state = MediaState{1, 3.0, 100.0, "Tune", "Act"};
  port.board_sends("CMD:MEDIA_STREAM:ON\n", T0 + 0.1);
  hook = [this](double now) {
    if (now >= T0 + 0.6 && world.media->state.title == "Tune") {
      world.media->publish(MediaState{1, 0.0, 200.0, "Next", "Act"});
    }
  };
  run_for(2.0);
  const auto media = sent("MEDIA:");
  ASSERT_EQ(media.size(), 2u);
  EXPECT_NEAR(media[1].first, T0 + 0.1 + MEDIA_INTERVAL_SECONDS, PASS_SLACK);
}

TEST_F(SessionLoopTest, MissingRequiredDependencyFailsBeforeAnyWrite) {
  SessionDeps deps = world.deps();
  deps.clock = clock;
  deps.weather.reset();
  EXPECT_ANY_THROW(run_session(port, deps, &stop));
  EXPECT_TRUE(port.writes.empty());
}

TEST_F(SessionLoopTest, VerboseTracesReceivedAndQueuedLines) {
  VERBOSE = true;
  world.queue->put("TCAL:START");
  port.board_sends("SOMETHING:ELSE\n", T0 + 0.05);
  run_for(0.1);
  VERBOSE = false;
  EXPECT_TRUE(printed.contains("Received: SOMETHING:ELSE"));
  EXPECT_TRUE(printed.contains("Sent queued command: TCAL:START"));
}

}  // namespace
}  // namespace pelorin
