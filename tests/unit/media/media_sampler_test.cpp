/*
 * Drives a MediaSampler against an in-memory player and a hand-moved clock, and checks the
 * resulting state, covers, trace lines and platform calls. A test puts a FakePlayer into
 * FakePlatform; FakeManager copies it under the platform's mutex and wraps the copy in a
 * FakeSession, so a later change shows up at the next poll. Rig's poll() runs one poll on the
 * test's own thread, while start() leaves polling to the sampler's thread with a manager from
 * fake_backend. Once that thread runs, settle() or step() has to come before results are read, or
 * the test races with it. Album art reads go on in real time, through thumbnails that count their
 * reads or wait to be cancelled.
 */
#include "listener/media/media_sampler.h"

#include <gtest/gtest.h>

#include "support/line_capture.h"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/line_printer.h"
#include "common/trace.h"
#include "fakes/manual_clock.h"

namespace pelorin {
namespace {

using platform::MediaSessionError;

// Falls back to the working directory when the variable is unset. A file that cannot be opened
// fails the test but still returns an empty vector, because ASSERT_TRUE cannot be used in a
// function that returns a value.
std::vector<std::uint8_t> fixture(const std::string& name) {
  const char* root = std::getenv("PELORIN_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/tests/fixtures/media/" + name,
                   std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  // istreambuf_iterator passes raw bytes through, whereas istream_iterator would skip whitespace
  // and damage binary images.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Art that returns fixed bytes, optionally after a real-time delay or with an error. It ignores
// the cancel flag, so a delayed read sleeps to its end even when the sampler has given up on it.
class FakeThumbnail : public platform::Thumbnail {
 public:
  explicit FakeThumbnail(std::vector<std::uint8_t> bytes, double delay_seconds = 0.0,
                         bool fails = false)
      : _bytes(std::move(bytes)), _delay(delay_seconds), _fails(fails) {}
  std::vector<std::uint8_t> read(const std::atomic<bool>& /*cancelled*/) override {
    // Counted before the delay and the throw, so slow and failing reads count too, and a test can
    // see that a read has begun while it is still sleeping.
    ++reads;
    if (_delay > 0) {
      std::this_thread::sleep_for(std::chrono::duration<double>(_delay));
    }
    if (_fails) {
      throw MediaSessionError("cannot open album art file /nowhere.png");
    }
    return _bytes;
  }
  std::string describe() const override { return "fake"; }
  // Atomic because the read happens on another thread than the test that looks at the count.
  std::atomic<int> reads{0};

 private:
  std::vector<std::uint8_t> _bytes;
  double _delay;
  bool _fails;
};

// A source that never ends, as /dev/zero or a stalled network share: it reads until told to
// stop (or for a minute at most), and records whether it was told.
class EndlessThumbnail : public platform::Thumbnail {
 public:
  std::vector<std::uint8_t> read(const std::atomic<bool>& cancelled) override {
    // Uses the real clock, not the rig's manual one, so a read that is not cancelled still ends by
    // itself.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!cancelled.load() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    {
      // Both flags change under the mutex that wait_ended() holds while testing, so the waiter
      // cannot miss the notification between its test and its sleep.
      std::lock_guard lock(mutex);
      told_to_stop = cancelled.load();
      ended = true;
    }
    changed.notify_all();
    // Thrown after cancellation and after the minute alike; told_to_stop is what tells the two
    // apart.
    throw MediaSessionError("read cancelled");
  }
  std::string describe() const override { return "endless"; }
  // Returns false if the read has not ended within the given real seconds, and true at once if it
  // had already ended. After true, told_to_stop is settled, since it is written before ended under
  // the same lock.
  bool wait_ended(double seconds) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return ended; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;
  bool told_to_stop = false;
};

// The defaults describe a track playing at 30 s of 200 s without art, so a test sets just the
// fields it is about.
struct FakePlayer {
  std::optional<std::string> title = "Song";
  std::optional<std::string> artist = "Band";
  std::optional<double> position = 30.0;
  std::optional<double> end_time = 200.0;
  std::string status = "Playing";
  // Consulted when the status name is empty; a name that is present wins, as the status mapping
  // test shows.
  std::optional<int> status_number;
  // Shared, so copies of the player made at each poll point to one thumbnail and its read count
  // adds up across polls.
  std::shared_ptr<platform::Thumbnail> thumbnail;
  bool vanishes = false;  // reading its properties fails, as when it quits mid-poll
};

// The platform as the sampler sees it: zero or one player, changed by the test at any time.
struct FakePlatform {
  // Guards the player, both counters and manager_fails once the sampler's thread runs, as the test
  // thread changes and reads them meanwhile.
  std::mutex mutex;
  std::optional<FakePlayer> player;
  // Counts attempts, including those that manager_fails turns into an error.
  int manager_requests = 0;
  // Goes up once per poll, whether or not there is a player, so it serves as the poll count.
  int session_requests = 0;
  bool manager_fails = false;
  std::condition_variable changed;

  void set_player(std::optional<FakePlayer> p) {
    std::lock_guard lock(mutex);
    player = std::move(p);
  }

  // The condition runs with the mutex held, so it must read the fields directly; calling
  // Rig::session_requests() in it would lock the same mutex twice. The result is false after 20
  // real seconds without success.
  bool wait_for(const std::function<bool()>& done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), done);
  }
};

class FakeSession : public platform::MediaSession {
 public:
  explicit FakeSession(FakePlayer p) : _p(std::move(p)) {}
  platform::MediaProperties properties() override {
    // The session itself is still found and fails at its first read, so the poll is counted in
    // session_requests and then ends in an exception.
    if (_p.vanishes) {
      throw MediaSessionError("org.freedesktop.DBus.Error.ServiceUnknown");
    }
    return {_p.title, _p.artist, _p.thumbnail};
  }
  platform::TimelineProperties timeline() override { return {_p.position, _p.end_time}; }
  platform::PlaybackInfo playback_info() override { return {_p.status, _p.status_number}; }

 private:
  FakePlayer _p;
};

class FakeManager : public platform::MediaSessionManager {
 public:
  explicit FakeManager(FakePlatform& platform) : _platform(platform) {}
  // Counts the call before looking at the player, so an empty poll counts as well. The lock is
  // released before notifying and before the session is built from the copy.
  std::shared_ptr<platform::MediaSession> current_session() override {
    std::optional<FakePlayer> p;
    {
      std::lock_guard lock(_platform.mutex);
      ++_platform.session_requests;
      p = _platform.player;
    }
    _platform.changed.notify_all();
    if (!p) {
      return nullptr;
    }
    return std::make_shared<FakeSession>(*p);
  }

 private:
  FakePlatform& _platform;
};

// The backend and the managers it makes hold a reference to the platform, which therefore has to
// outlive them. Leaving out the reason means the platform is supported.
MediaBackend fake_backend(FakePlatform& platform,
                          std::optional<std::string> unsupported = std::nullopt) {
  MediaBackend backend;
  backend.request_manager = [&platform]() -> std::unique_ptr<platform::MediaSessionManager> {
    {
      std::lock_guard lock(platform.mutex);
      ++platform.manager_requests;
      if (platform.manager_fails) {
        throw MediaSessionError("cannot open the D-Bus session bus: No such file or directory");
      }
    }
    platform.changed.notify_all();
    return std::make_unique<FakeManager>(platform);
  };
  backend.unsupported_reason = [unsupported = std::move(unsupported)] { return unsupported; };
  backend.requirements = "Now-playing needs a test.";
  return backend;
}

// The album-art read runs on a thread of its own in real time; its limit is the one real wait.
MediaSamplerTimings cover_limit(double seconds) {
  // The poll interval keeps its normal value: it is waited for on the manual clock and costs no
  // real time.
  return {MediaSampler::POLL_INTERVAL_SECONDS, seconds};
}

// Members are destroyed in reverse order, so the platform, declared first, outlives the sampler
// whose backend refers to it. Keep that order when adding members.
struct Rig {
  FakePlatform platform;
  // The media thread blocks on this clock until the test moves it.
  std::shared_ptr<ManualClock> clock =
      std::make_shared<ManualClock>(1000.0, ManualClock::Waits::BLOCK);
  std::unique_ptr<MediaSampler> sampler;
  // Passed straight to poll_once(), so polls made by hand do not raise manager_requests.
  FakeManager manager{platform};
  explicit Rig(MediaSamplerTimings timings = cover_limit(2.0)) {
    sampler = std::make_unique<MediaSampler>(fake_backend(platform), clock, timings);
  }
  // Returns true when a session was found and false when there was none. It needs neither start()
  // nor set_enabled().
  bool poll() { return sampler->poll_once(manager); }
  // Until the media thread has done what the last change let it do and waits on the clock.
  bool settle() { return clock->wait_until_blocked(); }
  // Moves the clock and then waits for the thread to block again, so any poll that came due is
  // finished when this returns true. Reading counters straight after advance() could still give
  // the old values.
  bool step(double seconds) {
    clock->advance(seconds);
    return settle();
  }
  int session_requests() {
    std::lock_guard lock(platform.mutex);
    return platform.session_requests;
  }
  int manager_requests() {
    std::lock_guard lock(platform.mutex);
    return platform.manager_requests;
  }
};

TEST(MediaSampler, PositionIsExtrapolatedWhilePlayingUpToTheDuration) {
  Rig rig;
  rig.platform.set_player(FakePlayer{});
  ASSERT_TRUE(rig.poll());
  MediaState s = rig.sampler->get_state();
  EXPECT_EQ(s.status, 1);
  EXPECT_DOUBLE_EQ(s.position_seconds, 30.0);
  EXPECT_DOUBLE_EQ(s.duration_seconds, 200.0);
  EXPECT_EQ(s.title, "Song");
  EXPECT_EQ(s.artist, "Band");
  // There is no poll after this advance, so get_state() itself adds the elapsed time: 30.0 + 4.5 =
  // 34.5. The next advance would lead to 1034.5 and is cut to the length, 200.0.
  rig.clock->advance(4.5);
  EXPECT_DOUBLE_EQ(rig.sampler->get_state().position_seconds, 34.5);
  rig.clock->advance(1000.0);
  EXPECT_DOUBLE_EQ(rig.sampler->get_state().position_seconds, 200.0);
}

// Extrapolation needs both a playing status and a positive length. With a length of 0 or none
// there is nothing to cap the position at, so 60 s later it is still the reported 30.0.
TEST(MediaSampler, PausedOrLengthlessPositionsStayPut) {
  for (const auto& [status, end_time] :
       {std::pair<std::string, std::optional<double>>{"Paused", 200.0},
        {"Playing", 0.0},
        {"Playing", std::nullopt},
        {"Stopped", 200.0}}) {
    Rig rig;
    FakePlayer p;
    p.status = status;
    p.end_time = end_time;
    rig.platform.set_player(p);
    rig.poll();
    rig.clock->advance(60.0);
    EXPECT_DOUBLE_EQ(rig.sampler->get_state().position_seconds, 30.0) << status;
  }
}

TEST(MediaSampler, PositionIsRebasedOnlyWhenThePlayerReportsANewOne) {
  Rig rig;
  rig.platform.set_player(FakePlayer{});
  rig.poll();
  rig.clock->advance(3.0);
  rig.poll();  // same reported 30.0: keep extrapolating from the first report
  // Rebasing at the second poll would give 30.0 here, and a player that rarely updates its
  // position would seem to jump back at every poll.
  EXPECT_DOUBLE_EQ(rig.sampler->get_state().position_seconds, 33.0);
  FakePlayer seeked;
  seeked.position = 100.0;
  rig.platform.set_player(seeked);
  rig.poll();
  EXPECT_DOUBLE_EQ(rig.sampler->get_state().position_seconds, 100.0);
  // A status change re-bases too, even with the same reported value.
  rig.clock->advance(2.0);
  // By now the extrapolated position is 102.0. Pausing with 100.0 still reported puts it back to
  // 100.0, and the 10 s after that add nothing.
  FakePlayer paused = seeked;
  paused.status = "Paused";
  rig.platform.set_player(paused);
  rig.poll();
  rig.clock->advance(10.0);
  EXPECT_DOUBLE_EQ(rig.sampler->get_state().position_seconds, 100.0);
}

// Codes are 1 for playing, 2 for paused and 0 for anything else. Names match in any case, as
// PLAYING shows; the number counts when the name is empty, so 4 alone gives 1 but Stopped with 4
// gives 0.
TEST(MediaSampler, StatusNamesAndNumbersMapToTheBoardsCodes) {
  struct Case {
    std::string name;
    std::optional<int> number;
    int status;
  };
  const Case cases[] = {
      {"Playing", {}, 1}, {"Paused", {}, 2}, {"Stopped", {}, 0},    {"PLAYING", {}, 1}, {"", 4, 1},
      {"", 5, 2},         {"", 3, 0},        {"", std::nullopt, 0}, {"Stopped", 4, 0}};
  for (const auto& c : cases) {
    Rig rig;
    FakePlayer p;
    p.status = c.name;
    p.status_number = c.number;
    rig.platform.set_player(p);
    rig.poll();
    EXPECT_EQ(rig.sampler->get_state().status, c.status) << "'" << c.name << "'";
  }
}

TEST(MediaSampler, TextIsCleanedToAsciiAndOddValuesPassThrough) {
  Rig rig;
  FakePlayer p;
  // 250 + 1 + 249 characters: the expected size of 500 shows that the text is not shortened and
  // the bar is not dropped.
  p.title = std::string(250, 'a') + "|" + std::string(249, 'b');  // 500 characters with a bar
  p.artist = "Caf\xc3\xa9 Zesp\xc3\xb3\xc5\x82";                  // "Café Zespół"
  rig.platform.set_player(p);
  ASSERT_TRUE(rig.poll());
  MediaState s = rig.sampler->get_state();
  EXPECT_EQ(s.title.size(), 500u);
  // Accented letters become their base letters. The last one has no Unicode decomposition into l
  // plus a mark, so stripping combining marks alone would not be enough.
  EXPECT_EQ(s.artist, "Cafe Zespol");
  // Missing title and artist count as empty.
  p.title.reset();
  p.artist.reset();
  p.position.reset();
  p.end_time.reset();
  // The earlier poll left 30.0 and 200.0 in the state, so the zeros below show that missing values
  // overwrite old ones instead of keeping them.
  rig.platform.set_player(p);
  ASSERT_TRUE(rig.poll());
  s = rig.sampler->get_state();
  EXPECT_EQ(s.title, "");
  EXPECT_EQ(s.artist, "");
  EXPECT_DOUBLE_EQ(s.position_seconds, 0.0);
  EXPECT_DOUBLE_EQ(s.duration_seconds, 0.0);
}

TEST(MediaSampler, PositionAndLengthAreClampedToADayAndZeroWhenNotFinite) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double reported;
    double stored;
  };
  // Positive infinity gives 0 and not 86400, so the test for finite values has to come before the
  // clamp. The rows at 86400.0 and 86400.5 fix the upper edge as inclusive.
  const Case cases[] = {{-5.0, 0.0},
                        {-inf, 0.0},
                        {inf, 0.0},
                        {nan, 0.0},
                        {1.8446744073709e13, 86400.0},
                        {86400.0, 86400.0},
                        {86400.5, 86400.0},
                        {12.5, 12.5}};
  for (const auto& c : cases) {
    Rig rig;
    FakePlayer p;
    // Paused rules out extrapolation, so the position read back is the stored one.
    p.status = "Paused";
    p.position = c.reported;
    p.end_time = c.reported;
    rig.platform.set_player(p);
    ASSERT_TRUE(rig.poll());
    const MediaState s = rig.sampler->get_state();
    EXPECT_EQ(s.position_seconds, c.stored) << c.reported;
    EXPECT_EQ(s.duration_seconds, c.stored) << c.reported;
  }
}

TEST(MediaSampler, NoSessionClearsTheTrackButKeepsPositionAndCover) {
  Rig rig;
  FakePlayer p;
  auto thumb = std::make_shared<FakeThumbnail>(fixture("one_pixel.png"));
  p.thumbnail = thumb;
  rig.platform.set_player(p);
  rig.poll();
  rig.platform.set_player(std::nullopt);
  // False means there was no session, which is not an error: the status, title and artist are
  // cleared while the length, the position and a waiting cover stay as they were.
  EXPECT_FALSE(rig.poll());
  MediaState s = rig.sampler->get_state();
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.title, "");
  EXPECT_EQ(s.artist, "");
  EXPECT_DOUBLE_EQ(s.duration_seconds, 200.0);
  EXPECT_DOUBLE_EQ(s.position_seconds, 30.0);
  EXPECT_TRUE(rig.sampler->take_cover().has_value());
  // The same track again counts as new, so its cover is fetched again.
  rig.platform.set_player(p);
  rig.poll();
  // One read for the first sighting and one for the return: the cleared title and artist no longer
  // match the track, so it is taken as a change.
  EXPECT_EQ(thumb->reads, 2);
  EXPECT_TRUE(rig.sampler->take_cover().has_value());
}

TEST(MediaSampler, CoverIsFetchedOncePerTrackAndHandedOutOnce) {
  Rig rig;
  FakePlayer p;
  auto thumb = std::make_shared<FakeThumbnail>(fixture("gradient_120.jpg"));
  p.thumbnail = thumb;
  rig.platform.set_player(p);
  rig.poll();
  rig.poll();
  rig.poll();
  // Three polls of an unchanged track cost one read, since the fetch hangs on the track change and
  // not on the poll.
  EXPECT_EQ(thumb->reads, 1);
  const auto cover = rig.sampler->take_cover();
  ASSERT_TRUE(cover.has_value());
  // Pins the length of the encoded cover. The comparison below could not notice a change in the
  // encoder, because it runs the same encoder for both sides.
  EXPECT_EQ(cover->size(), 20652u);
  EXPECT_EQ(*cover, MediaSampler::encode_cover(fixture("gradient_120.jpg")));
  EXPECT_FALSE(rig.sampler->take_cover().has_value());
}

// The steps share one rig and build on each other: the cover fetched first has to survive two
// track changes before it is taken, so their order matters.
TEST(MediaSampler, CoverRulesOnTrackChanges) {
  Rig rig;
  FakePlayer first;
  first.thumbnail = std::make_shared<FakeThumbnail>(fixture("one_pixel.png"));
  rig.platform.set_player(first);
  rig.poll();  // a cover is waiting

  // A new track with an empty title: no fetch, the waiting cover stays.
  FakePlayer untitled;
  untitled.title = "";
  auto untitled_thumb = std::make_shared<FakeThumbnail>(fixture("grey_100.png"));
  untitled.thumbnail = untitled_thumb;
  rig.platform.set_player(untitled);
  rig.poll();
  EXPECT_EQ(untitled_thumb->reads, 0);

  // A thumbnail stream of size 0: nothing changes.
  FakePlayer empty_art;
  empty_art.title = "Empty art";
  empty_art.thumbnail = std::make_shared<FakeThumbnail>(std::vector<std::uint8_t>{});
  rig.platform.set_player(empty_art);
  rig.poll();
  // Taking the cover also empties the slot, which is why the next step has to fetch one again
  // before it can show a cover being dropped.
  const auto waiting = rig.sampler->take_cover();
  ASSERT_TRUE(waiting.has_value());
  EXPECT_EQ(*waiting, MediaSampler::encode_cover(fixture("one_pixel.png")));

  // A track without a thumbnail drops a waiting cover.
  FakePlayer again = first;
  // The new title alone makes this a new track, so the thumbnail shared with the first one is read
  // once more.
  again.title = "Third";
  rig.platform.set_player(again);
  rig.poll();
  FakePlayer bare;
  bare.title = "No art";
  rig.platform.set_player(bare);
  rig.poll();
  EXPECT_FALSE(rig.sampler->take_cover().has_value());
}

// Covers bytes that are no image, a damaged image, a read that throws and a read of 1 s against a
// limit of 0.1 s. In each case one line is traced, the new title is taken over and the earlier
// cover stays.
TEST(MediaSampler, BadArtIsReportedAndThePreviousCoverKept) {
  struct Case {
    std::shared_ptr<FakeThumbnail> thumb;
    std::string message;
  };
  const Case cases[] = {
      {std::make_shared<FakeThumbnail>(fixture("not_an_image.txt")),
       "[media] cover decode failed: CoverDecodeError: cannot identify image"},
      {std::make_shared<FakeThumbnail>(fixture("truncated.jpg")),
       "[media] cover decode failed: CoverDecodeError:"},
      {std::make_shared<FakeThumbnail>(std::vector<std::uint8_t>{}, 0.0, true),
       "[media] cover decode failed: MediaSessionError: cannot open album art file"},
      {std::make_shared<FakeThumbnail>(fixture("one_pixel.png"), 1.0),
       "[media] album art fetch timed out; keeping previous cover"},
  };
  for (const auto& c : cases) {
    Rig rig(cover_limit(0.1));
    FakePlayer good;
    good.thumbnail = std::make_shared<FakeThumbnail>(fixture("one_pixel.png"));
    rig.platform.set_player(good);
    rig.poll();
    // Installed after the good track's poll, so the counts below concern the bad track alone.
    test::LineCapture lines(test::LineCapture::TRACING);
    FakePlayer bad;
    bad.title = "Bad art";
    bad.thumbnail = c.thumb;
    rig.platform.set_player(bad);
    EXPECT_TRUE(rig.poll());  // the poll goes on
    EXPECT_EQ(lines.count_prefix(c.message), 1) << c.message;
    EXPECT_EQ(rig.sampler->get_state().title, "Bad art");
    const auto cover = rig.sampler->take_cover();
    ASSERT_TRUE(cover.has_value()) << c.message;
    EXPECT_EQ(*cover, MediaSampler::encode_cover(fixture("one_pixel.png")));
    // The failed track is not retried.
    rig.poll();
    EXPECT_EQ(c.thumb->reads, 1);
  }
}

// The time-out and stop() both end the read itself, so abandoned reads do not pile up.
TEST(MediaSampler, AbandonedCoverReadsAreToldToStop) {
  for (const bool by_stop : {false, true}) {
    // With stop() the limit is 30 s, so the time-out cannot be what ends the read; without it 0.1
    // s makes the time-out come quickly.
    Rig rig(cover_limit(by_stop ? 30.0 : 0.1));
    auto endless = std::make_shared<EndlessThumbnail>();
    FakePlayer p;
    p.thumbnail = endless;
    rig.platform.set_player(p);
    test::LineCapture lines(test::LineCapture::TRACING);
    if (by_stop) {
      rig.sampler->set_enabled(true);
      rig.sampler->start();
      ASSERT_TRUE(rig.platform.wait_for([&] { return rig.platform.session_requests >= 1; }));
      rig.sampler->stop();
    } else {
      EXPECT_TRUE(rig.poll());
      EXPECT_EQ(lines.count_prefix("[media] album art fetch timed out"), 1);
    }
    // Waiting 10 s stays well below the minute after which the source gives up unasked, so a read
    // that ends in this time was cancelled.
    ASSERT_TRUE(endless->wait_ended(10.0)) << (by_stop ? "stop" : "time-out");
    EXPECT_TRUE(endless->told_to_stop);
  }
}

TEST(MediaSampler, UnavailableSupportSaysSoAndReportsNothing) {
  FakePlatform platform;
  test::LineCapture lines(test::LineCapture::TRACING);
  // The constructor prints the notice, so the capture has to be in place before it runs.
  MediaSampler sampler(fake_backend(platform, "no D-Bus session bus"));
  EXPECT_FALSE(sampler.available());
  const auto printed = lines.lines();
  // Stops the test here if lines are missing, since the checks below index into the vector.
  ASSERT_EQ(printed.size(), 3u);
  EXPECT_EQ(printed[0], "Now-playing unavailable (no D-Bus session bus).");
  EXPECT_EQ(printed[1], "  Now-playing needs a test.");
  EXPECT_EQ(printed[2], "");
  sampler.set_enabled(true);
  // Even enabled and started, a sampler without support asks for no manager and keeps its default
  // state.
  sampler.start();
  sampler.stop();
  EXPECT_EQ(platform.manager_requests, 0);
  EXPECT_FALSE(sampler.staleness().has_value());
  EXPECT_EQ(sampler.get_state(), MediaState{});
}

TEST(MediaSampler, StalenessBeforeDuringAndAfterTheThread) {
  Rig rig;
  EXPECT_FALSE(rig.sampler->staleness().has_value());  // no poll yet
  rig.platform.set_player(FakePlayer{});
  rig.sampler->set_enabled(true);
  rig.sampler->start();
  ASSERT_TRUE(rig.settle());
  // Compared exactly: the manual clock moves by 0.5 and 600.0 from 1000.0, values a double holds
  // without rounding.
  EXPECT_EQ(rig.sampler->staleness(), 0.0);
  ASSERT_TRUE(rig.step(0.5));
  EXPECT_EQ(rig.sampler->staleness(), 0.5);
  // A long disabled period: the whole time since the last poll, until the next one.
  rig.sampler->set_enabled(false);
  // The last poll was 0.5 s before the switch-off and the pending wait ends without a poll, so the
  // age becomes 0.5 + 600.0.
  ASSERT_TRUE(rig.step(600.0));
  EXPECT_EQ(rig.sampler->staleness(), 600.5);
  rig.sampler->set_enabled(true);
  // Enabling wakes the thread and makes it poll without the clock moving, which brings the age
  // back to 0.
  ASSERT_TRUE(rig.settle());
  EXPECT_EQ(rig.sampler->staleness(), 0.0);
  rig.sampler->stop();
  // Once the thread has ended, the age is this fixed huge value and no longer follows the clock,
  // so it cannot be mistaken for the empty result before the first poll.
  EXPECT_DOUBLE_EQ(*rig.sampler->staleness(), 1000000000.0);
  EXPECT_EQ(rig.sampler->get_state().title, "Song");  // the last state stays readable
}

// Disabled, the thread sleeps until it is enabled: no platform calls and no wake-ups, however
// long; enabled, it polls at once and then once a second.
TEST(MediaSampler, PollsOnlyWhileEnabledAndWakesOnlyToPoll) {
  Rig rig;
  rig.platform.set_player(FakePlayer{});
  rig.sampler->start();
  ASSERT_TRUE(rig.settle());
  EXPECT_EQ(rig.manager_requests(), 1);  // requested once at start
  // An infinite deadline means the thread waits for a signal and not for a time, so even an hour's
  // step leaves it asleep.
  EXPECT_EQ(rig.clock->next_deadline(), std::numeric_limits<double>::infinity());
  ASSERT_TRUE(rig.step(3600.0));
  EXPECT_EQ(rig.session_requests(), 0);
  rig.sampler->set_enabled(false);  // no change: nothing wakes
  ASSERT_TRUE(rig.settle());
  EXPECT_EQ(rig.session_requests(), 0);

  rig.sampler->set_enabled(true);
  ASSERT_TRUE(rig.settle());
  EXPECT_EQ(rig.session_requests(), 1);
  EXPECT_EQ(rig.sampler->get_state().title, "Song");
  EXPECT_EQ(rig.clock->next_deadline(), rig.clock->now() + MediaSampler::POLL_INTERVAL_SECONDS);
  rig.sampler->set_enabled(true);  // already on: no extra poll
  // Half an interval after the first poll. Had the repeated set_enabled(true) caused a poll, the
  // count would already be 2.
  ASSERT_TRUE(rig.step(0.5));
  EXPECT_EQ(rig.session_requests(), 1);
  ASSERT_TRUE(rig.step(0.5));
  EXPECT_EQ(rig.session_requests(), 2);
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(rig.step(MediaSampler::POLL_INTERVAL_SECONDS));
  }
  // Two polls so far plus eight full intervals.
  EXPECT_EQ(rig.session_requests(), 10);

  // Switched off: the pending wait ends without a poll, then the thread sleeps again.
  rig.sampler->set_enabled(false);
  ASSERT_TRUE(rig.step(MediaSampler::POLL_INTERVAL_SECONDS));
  EXPECT_EQ(rig.clock->next_deadline(), std::numeric_limits<double>::infinity());
  ASSERT_TRUE(rig.step(3600.0));
  EXPECT_EQ(rig.session_requests(), 10);
  // Each poll found the player, so there was no run of empty polls to make the thread request a
  // new manager.
  EXPECT_EQ(rig.manager_requests(), 1);
}

TEST(MediaSampler, FailedReacquisitionKeepsPollingWithTheOldManager) {
  Rig rig;
  test::LineCapture lines(test::LineCapture::TRACING);
  rig.sampler->set_enabled(true);
  rig.sampler->start();
  ASSERT_TRUE(rig.settle());
  {
    // Set once the thread already has its first manager; a failure of that first request would end
    // the thread instead.
    std::lock_guard lock(rig.platform.mutex);
    rig.platform.manager_fails = true;
  }
  for (int polls = 1; polls < 15; ++polls) {
    ASSERT_TRUE(rig.step(MediaSampler::POLL_INTERVAL_SECONDS));
  }
  // One poll on enabling plus 14 steps make 15 empty polls. The tenth triggers the second request,
  // and after its failure the next would come at the twentieth.
  EXPECT_EQ(rig.manager_requests(), 2);
  EXPECT_EQ(lines.count_prefix("Media poll failed: cannot open the D-Bus session bus"), 1);
  EXPECT_EQ(rig.session_requests(), 15);  // the polls went on, on the manager that works
  // Requests still fail at this point, so finding the player shows that the first manager is still
  // in use.
  rig.platform.set_player(FakePlayer{});
  ASSERT_TRUE(rig.step(MediaSampler::POLL_INTERVAL_SECONDS));
  EXPECT_EQ(rig.sampler->get_state().status, 1);
  rig.sampler->stop();
}

TEST(MediaSampler, ManagerIsRequestedAgainAfterEveryTenEmptyPolls) {
  Rig rig;
  test::LineCapture lines(test::LineCapture::TRACING);
  rig.sampler->set_enabled(true);
  rig.sampler->start();
  ASSERT_TRUE(rig.settle());
  for (int polls = 1; polls < 31; ++polls) {
    ASSERT_TRUE(rig.step(MediaSampler::POLL_INTERVAL_SECONDS));
  }
  EXPECT_EQ(rig.session_requests(), 31);
  // The 31 empty polls trigger a request after the 10th, 20th and 30th, on top of the one at
  // start.
  EXPECT_EQ(rig.manager_requests(), 4);
  EXPECT_EQ(lines.count_prefix("Re-acquiring media session manager"), 3);
  // A poll that finds a session starts the count anew.
  rig.platform.set_player(FakePlayer{});
  for (int polls = 0; polls < 9; ++polls) {
    ASSERT_TRUE(rig.step(MediaSampler::POLL_INTERVAL_SECONDS));
  }
  rig.platform.set_player(std::nullopt);
  for (int polls = 0; polls < 9; ++polls) {
    ASSERT_TRUE(rig.step(MediaSampler::POLL_INTERVAL_SECONDS));
  }
  EXPECT_EQ(rig.manager_requests(), 4);
  // The tenth empty poll in a row; the request follows within the same step.
  ASSERT_TRUE(rig.step(MediaSampler::POLL_INTERVAL_SECONDS));
  EXPECT_EQ(rig.manager_requests(), 5);
  EXPECT_EQ(rig.sampler->get_state().status, 0);
}

TEST(MediaSampler, FailedPollIsTracedAndOnlyResetsTheStatus) {
  Rig rig;
  rig.platform.set_player(FakePlayer{});
  rig.poll();
  FakePlayer gone;
  gone.vanishes = true;
  rig.platform.set_player(gone);
  test::LineCapture lines(test::LineCapture::TRACING);
  // The poll made by hand is already in the count, so the thread's polls are measured as a
  // difference: one on enabling and three steps.
  const int before = rig.session_requests();
  rig.sampler->set_enabled(true);
  rig.sampler->start();
  ASSERT_TRUE(rig.settle());
  for (int polls = 1; polls < 4; ++polls) {
    ASSERT_TRUE(rig.step(MediaSampler::POLL_INTERVAL_SECONDS));
  }
  EXPECT_EQ(rig.session_requests() - before, 4);
  EXPECT_EQ(lines.count_prefix("Media poll failed: org.freedesktop.DBus.Error.ServiceUnknown"), 4);
  // Failed polls do not count as completed polls.
  EXPECT_FALSE(rig.sampler->staleness().has_value());
  const MediaState s = rig.sampler->get_state();
  EXPECT_EQ(s.status, 0);
  // A failed poll keeps the track's data, unlike a poll that finds no session, which clears title
  // and artist.
  EXPECT_EQ(s.title, "Song");
  EXPECT_DOUBLE_EQ(s.duration_seconds, 200.0);
}

TEST(MediaSampler, FailingFirstManagerRequestEndsTheThreadWithAMessage) {
  Rig rig;
  // Set without the lock, as no other thread exists before start().
  rig.platform.manager_fails = true;
  test::LineCapture lines(test::LineCapture::TRACING);
  ::testing::internal::CaptureStderr();
  rig.sampler->start();
  // Nothing waits between start() and stop(), so the checks below rely on the thread having
  // printed its last line by the time stop() returns.
  rig.sampler->stop();
  // Every message goes through the line printer, none around it.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(lines.count_prefix("[media] sampler thread stopped: MediaSessionError: cannot open "
                               "the D-Bus session bus"),
            1);
  // A thread that ended through an error reports the same fixed age as one that was stopped.
  EXPECT_DOUBLE_EQ(*rig.sampler->staleness(), 1000000000.0);
}

TEST(MediaSampler, StopCutsAHangingCoverFetchShort) {
  Rig rig(cover_limit(30.0));
  FakePlayer p;
  auto thumb = std::make_shared<FakeThumbnail>(fixture("one_pixel.png"), 10.0);
  p.thumbnail = thumb;
  rig.platform.set_player(p);
  test::LineCapture lines(test::LineCapture::TRACING);
  rig.sampler->set_enabled(true);
  rig.sampler->start();
  // Waits in real time for the read to begin. settle() would not do, because the thread is then
  // held up by the fetch and not waiting on the clock.
  while (thumb->reads == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto before = std::chrono::steady_clock::now();
  rig.sampler->stop();
  // Well below the 30 s limit and the 10 s read: the stop did not wait for the fetch.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  // With no time-out line, the fetch was cut off by stop() and not by its limit.
  EXPECT_EQ(lines.count_prefix("[media] album art fetch timed out"), 0);
}

}  // namespace
}  // namespace pelorin
