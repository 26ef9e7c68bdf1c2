// Timing of a whole session over a real pseudo-terminal, measured on the board's receive times:
// the spacing of each stream, and news (a board line, a process snapshot, a now-playing state, a
// volume change on a real PulseAudio server) reaching the board at once rather than at the next
// turn. Bounds are behaviour with generous margins, not speed.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/event.h"
#include "fakes/fake_roles.h"
#include "fakes/pty_board.h"
#include "integration/media/peers.h"
#include "listener/link/session_loop.h"
#include "listener/metrics/volume_controller.h"
#include "platform/serial_port.h"

namespace pelorin {
namespace {

using Clock = std::chrono::steady_clock;

// A gap measured on the board may come short by this much: the line before it was read late.
constexpr double SPACING_MARGIN_SECONDS = 0.15;
// "At once": well inside the half second to the next turn that the tests leave.
constexpr double AT_ONCE_SECONDS = 0.15;
// The news is given while the next turn of anything is at least this far away.
constexpr double QUIET_AHEAD_SECONDS = 0.5;

// Waits until the server's default sink has the volume.
bool wait_until_volume(const testing::PulseServer& server, int percent) {
  return testing::wait_until([&] { return server.volume_percent() == percent; });
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// A volume that tells the test when the session polled it; it pushes its changes, so the
// session polls it only with the heartbeat and the turns lie far apart.
class WatchedVolume : public fakes::FakeVolume {
 public:
  WatchedVolume() { pushes = true; }
  int get_volume() override {
    const int value = FakeVolume::get_volume();
    {
      std::lock_guard lock(_mutex);
      ++_reads;
      _read_at = Clock::now();
    }
    _changed.notify_all();
    return value;
  }
  // Waits until the volume was read `count` times; the time of that read.
  std::optional<Clock::time_point> wait_for_reads(int count, double timeout_seconds = 10.0) {
    std::unique_lock lock(_mutex);
    if (!_changed.wait_for(lock, std::chrono::duration<double>(timeout_seconds),
                           [&] { return _reads >= count; })) {
      return std::nullopt;
    }
    return _read_at;
  }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  int _reads = 0;
  Clock::time_point _read_at;
};

// A sampler whose snapshots the test publishes from its own thread, as the sampler thread does.
class PublishingSampler : public fakes::FakeSampler {
 public:
  std::uint64_t get_process_version() override {
    std::lock_guard lock(_mutex);
    return _version;
  }
  bool set_snapshot_listener(std::function<void()> listener) override {
    std::lock_guard lock(_mutex);
    _listener = std::move(listener);
    return true;
  }
  void publish_snapshot() {
    std::function<void()> listener;
    {
      std::lock_guard lock(_mutex);
      ++_version;
      listener = _listener;
    }
    if (listener) {
      listener();
    }
  }

 private:
  std::mutex _mutex;
  std::uint64_t _version = 0;
  std::function<void()> _listener;
};

// A media sampler whose now-playing state the test publishes from its own thread.
class PublishingMedia : public fakes::FakeMedia {
 public:
  MediaState get_state() override {
    std::lock_guard lock(_mutex);
    return _state;
  }
  bool set_change_listener(std::function<void()> listener) override {
    std::lock_guard lock(_mutex);
    _listener = std::move(listener);
    return true;
  }
  void publish_state(MediaState new_state) {
    std::function<void()> listener;
    {
      std::lock_guard lock(_mutex);
      _state = std::move(new_state);
      listener = _listener;
    }
    if (listener) {
      listener();
    }
  }

 private:
  std::mutex _mutex;
  MediaState _state{1, 3.0, 100.0, "Tune", "Act"};
  std::function<void()> _listener;
};

class SessionTiming : public ::testing::Test {
 protected:
  // The session on its own thread; with the watched volume unless told of another one.
  void start(std::shared_ptr<VolumeRole> volume_role = nullptr) {
    port = platform::open_serial_port(board.slave_path(), 460800, 0.02);
    SessionDeps deps = world.deps();
    if (volume_role) {
      deps.volume = std::move(volume_role);
    } else if (volume) {
      deps.volume = volume;
    }
    thread = std::thread([this, deps] {
      try {
        run_session(*port, deps, &stop);
      } catch (...) {
        failure = std::current_exception();
      }
    });
  }
  void finish() {
    stop.set();
    if (thread.joinable()) {
      thread.join();
    }
  }
  void TearDown() override {
    finish();
    EXPECT_FALSE(failure) << "the session failed";
  }

  // When the line at index arrived.
  Clock::time_point arrival(std::size_t index) { return board.arrival_times().at(index); }

  // Indices of the lines from `from` on that begin with prefix.
  std::vector<std::size_t> indices(const std::string& prefix, std::size_t from = 0) {
    const auto lines = board.lines();
    std::vector<std::size_t> out;
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (lines[i].rfind(prefix, 0) == 0) {
        out.push_back(i);
      }
    }
    return out;
  }

  // Waits until `count` lines from `from` on begin with prefix.
  bool wait_for_count(const std::string& prefix, std::size_t count, std::size_t from = 0,
                      double timeout_seconds = 10.0) {
    std::size_t next = from;
    for (std::size_t found = 0; found < count; ++found) {
      const auto at = board.wait_for_line(prefix, next, timeout_seconds);
      if (!at) {
        return false;
      }
      next = *at + 1;
    }
    return true;
  }

  // Every gap between consecutive lines with the prefix, from `from` on, is the interval: never
  // shorter than the margin allows, and never as long as a turn and a half. A loaded machine
  // delays a send by a fifth of a second (seen under ThreadSanitizer); a loop that slept past
  // the stream's deadline until another one's shows as a gap of a whole other interval.
  void expect_spacing(const std::string& prefix, double interval, std::size_t from) {
    const auto found = indices(prefix, from);
    ASSERT_GE(found.size(), 2u) << prefix;
    for (std::size_t i = 1; i < found.size(); ++i) {
      const double gap = seconds_between(arrival(found[i - 1]), arrival(found[i]));
      EXPECT_GE(gap, interval - SPACING_MARGIN_SECONDS) << prefix << " gap " << i;
      EXPECT_LT(gap, interval * 1.5) << prefix << " gap " << i;
    }
  }

  // After the session's first volume poll (0.2 s in), nothing is due until the heartbeat at
  // 2 s: the window in which the tests give their news. The time of that poll.
  Clock::time_point quiet_window() {
    const auto polled = volume->wait_for_reads(2);  // the session's construction reads once
    EXPECT_TRUE(polled.has_value()) << "the session never polled the volume";
    return polled.value_or(Clock::now());
  }

  // The news comes while the next turn is at least QUIET_AHEAD_SECONDS away.
  void expect_quiet_ahead(Clock::time_point window, Clock::time_point news) {
    const double next_turn =
        HEARTBEAT_INTERVAL_SECONDS - VOLUME_POLL_INTERVAL_SECONDS - seconds_between(window, news);
    ASSERT_GE(next_turn, QUIET_AHEAD_SECONDS) << "the test came too late to tell";
  }

  fakes::PtyBoard board;
  fakes::FakeWorld world;
  std::shared_ptr<WatchedVolume> volume = std::make_shared<WatchedVolume>();
  std::unique_ptr<platform::SerialPort> port;
  Event stop;
  std::thread thread;
  std::exception_ptr failure;
};

TEST_F(SessionTiming, StreamsKeepTheirSpacingAndTheHeartbeatGoesOnWithOrWithoutThem) {
  volume.reset();  // the plain fake: polled every 0.2 s, as without a pushing audio system
  start();
  // No stream on: the heartbeat alone.
  ASSERT_TRUE(wait_for_count("HEARTBEAT", 2));
  expect_spacing("HEARTBEAT", HEARTBEAT_INTERVAL_SECONDS, 0);
  const std::size_t mark = board.line_count();
  board.send("CMD:STAT_STREAM:ON\nCMD:TEMPS_STREAM:ON\nCMD:TIME_STREAM:ON\n");
  // Two more heartbeats with the streams on, and the temperatures' turns up to the last one.
  ASSERT_TRUE(wait_for_count("HEARTBEAT", 2, mark));
  ASSERT_TRUE(wait_for_count("TEMP:", 3, mark));
  expect_spacing("HEARTBEAT", HEARTBEAT_INTERVAL_SECONDS, 0);
  expect_spacing("STAT:", STAT_INTERVAL_SECONDS, mark);
  expect_spacing("TEMP:", TEMPS_INTERVAL_SECONDS, mark);
  expect_spacing("TIME:", TIME_INTERVAL_SECONDS, mark);
  EXPECT_GE(indices("STAT:", mark).size(), 5u);
}

TEST_F(SessionTiming, BoardLineIsAnsweredAtOnce) {
  start();
  const auto window = quiet_window();
  const std::size_t mark = board.line_count();
  const auto sent = Clock::now();
  board.send("REQ:VOL\n");
  const auto answer = board.wait_for_line("VOL_SYNC:", mark);
  ASSERT_TRUE(answer.has_value());
  expect_quiet_ahead(window, sent);
  EXPECT_LT(seconds_between(sent, arrival(*answer)), AT_ONCE_SECONDS);
}

TEST_F(SessionTiming, NewProcessSnapshotReachesTheBoardAtOnce) {
  auto sampler = std::make_shared<PublishingSampler>();
  world.sampler = sampler;
  world.sampler->rows = {{"init", "1", "sleeping", "0.0", "00:00:03", "12.3M", "15.0M", 0, 0}};
  start();
  const auto window = quiet_window();
  const std::size_t mark = board.line_count();
  board.send("CMD:PROC_STREAM:ON\n");
  const auto first = board.wait_for_line("PROCEND", mark);  // the table, at once
  ASSERT_TRUE(first.has_value());
  const auto published = Clock::now();
  sampler->publish_snapshot();
  const auto second = board.wait_for_line("PROCBEGIN:", *first + 1);
  ASSERT_TRUE(second.has_value());
  expect_quiet_ahead(window, published);
  EXPECT_LT(seconds_between(published, arrival(*second)), AT_ONCE_SECONDS);
}

TEST_F(SessionTiming, NewNowPlayingStateReachesTheBoardAtOnceWhileTheStreamIsOn) {
  auto media = std::make_shared<PublishingMedia>();
  world.media = media;
  start();
  const auto window = quiet_window();
  const std::size_t mark = board.line_count();
  board.send("CMD:MEDIA_STREAM:ON\n");
  const auto first = board.wait_for_line("MEDIA:1|3|100|Tune|Act", mark);
  ASSERT_TRUE(first.has_value());
  // The stream's own next turn is a second after that first send.
  const auto published = Clock::now();
  media->publish_state(MediaState{1, 0.0, 200.0, "Next", "Act"});
  const auto second = board.wait_for_line("MEDIA:1|0|200|Next|Act", *first + 1);
  ASSERT_TRUE(second.has_value());
  expect_quiet_ahead(window, published);
  ASSERT_GE(MEDIA_INTERVAL_SECONDS - seconds_between(arrival(*first), published),
            QUIET_AHEAD_SECONDS);
  EXPECT_LT(seconds_between(published, arrival(*second)), AT_ONCE_SECONDS);
}

// The master volume of a real PulseAudio server on a null sink, changed with pactl.
TEST_F(SessionTiming, VolumeChangedOnThePcReachesTheBoardWithinAPoll) {
  testing::PulseServer server;
  if (!server.started()) {
    GTEST_SKIP() << server.why_not();
  }
  ASSERT_TRUE(server.pactl("set-sink-volume @DEFAULT_SINK@ 40%"));
  ASSERT_TRUE(server.pactl("set-sink-mute @DEFAULT_SINK@ 0"));
  start(std::make_shared<VolumeController>());
  ASSERT_TRUE(board.wait_for_line("VOL_SYNC:40").has_value());
  ASSERT_TRUE(board.wait_for_line("TIME:").has_value());  // the greeting is through
  struct Change {
    std::string pactl;
    std::string line;
  };
  const std::vector<Change> changes = {{"set-sink-volume @DEFAULT_SINK@ 65%", "VOL_SYNC:65"},
                                       {"set-sink-mute @DEFAULT_SINK@ 1", "MUTE_SYNC:1"},
                                       {"set-sink-volume @DEFAULT_SINK@ 20%", "VOL_SYNC:20"},
                                       {"set-sink-mute @DEFAULT_SINK@ 0", "MUTE_SYNC:0"}};
  for (const auto& change : changes) {
    const std::size_t mark = board.line_count();
    ASSERT_TRUE(server.pactl(change.pactl)) << change.pactl;
    const auto changed = Clock::now();  // pactl has returned: the server has made the change
    const auto seen = board.wait_for_line(change.line, mark);
    ASSERT_TRUE(seen.has_value()) << change.line;
    EXPECT_LT(seconds_between(changed, arrival(*seen)), VOLUME_POLL_INTERVAL_SECONDS)
        << change.line;
  }
  finish();  // before the server goes away
}

// A board that sets 150 % and asks at once, against a real PulseAudio server on a null sink: the
// answer says 100, and the poll that the server's change notice starts does not say it again.
TEST_F(SessionTiming, AnswerToTheBoardIsNotSentAgainByThePoll) {
  testing::PulseServer server;
  if (!server.started()) {
    GTEST_SKIP() << server.why_not();
  }
  ASSERT_TRUE(server.pactl("set-sink-volume @DEFAULT_SINK@ 40%"));
  ASSERT_TRUE(server.pactl("set-sink-mute @DEFAULT_SINK@ 0"));
  start(std::make_shared<VolumeController>());
  ASSERT_TRUE(board.wait_for_line("TIME:").has_value());  // the greeting is through
  for (const std::string request : {"REQ:VOL", "REQ:INIT"}) {
    const std::size_t mark = board.line_count();
    board.send("CMD:VOL:150\n" + request + "\n");
    const auto answer = board.wait_for_line("VOL_SYNC:100", mark);
    ASSERT_TRUE(answer.has_value()) << request;
    EXPECT_TRUE(wait_until_volume(server, 100)) << request;
    // Every poll up to the next heartbeat's pass has run once the heartbeat is there: the
    // server's notice of the change starts one at once, and the safety net rides with the beat.
    const auto beat = board.wait_for_line("HEARTBEAT", *answer + 1);
    ASSERT_TRUE(beat.has_value()) << request;
    const auto lines = board.lines();
    std::vector<std::string> volume_lines;
    for (std::size_t i = mark; i <= *beat; ++i) {
      if (lines[i].rfind("VOL_SYNC:", 0) == 0 || lines[i].rfind("MUTE_SYNC:", 0) == 0) {
        volume_lines.push_back(lines[i]);
      }
    }
    EXPECT_EQ(volume_lines, (std::vector<std::string>{"VOL_SYNC:100", "MUTE_SYNC:0"})) << request;
    // Back to 40 % for the next case; the board hears of it.
    const std::size_t back = board.line_count();
    ASSERT_TRUE(server.pactl("set-sink-volume @DEFAULT_SINK@ 40%"));
    ASSERT_TRUE(board.wait_for_line("VOL_SYNC:40", back).has_value()) << request;
  }
  finish();  // before the server goes away
}

}  // namespace
}  // namespace pelorin
