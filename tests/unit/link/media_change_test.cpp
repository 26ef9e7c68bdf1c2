// The media sampler tells the session of a new now-playing state, and only of a new one: a
// track that plays on as expected is no news, or the session would send at every poll.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/manual_clock.h"
#include "listener/link/device_session.h"
#include "listener/media/media_sampler.h"
#include "support/line_capture.h"

namespace pelorin {
namespace {

// Looks under PELORIN_SOURCE_DIR, or under the working directory when that is unset. A file that
// cannot be opened records a failure but does not stop the test: the caller then gets an empty
// vector.
std::vector<std::uint8_t> fixture(const std::string& name) {
  const char* root = std::getenv("PELORIN_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/tests/fixtures/media/" + name,
                   std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class BytesThumbnail : public platform::Thumbnail {
 public:
  explicit BytesThumbnail(std::vector<std::uint8_t> bytes) : _bytes(std::move(bytes)) {}
  std::vector<std::uint8_t> read(const std::atomic<bool>&) override { return _bytes; }
  std::string describe() const override { return "bytes"; }

 private:
  std::vector<std::uint8_t> _bytes;
};

struct Player {
  std::string title = "Song";
  std::string artist = "Band";
  double position = 30.0;
  std::string status = "Playing";
  std::shared_ptr<platform::Thumbnail> thumbnail;
};

// Holds its own copy of the player, so a session already handed out does not change when the test
// sets the manager's next player.
class OnePlayerSession : public platform::MediaSession {
 public:
  explicit OnePlayerSession(Player player) : _player(std::move(player)) {}
  platform::MediaProperties properties() override {
    return {_player.title, _player.artist, _player.thumbnail};
  }
  // The second value is the same for every player, so of the timeline only the position can make
  // news here.
  platform::TimelineProperties timeline() override { return {_player.position, 200.0}; }
  platform::PlaybackInfo playback_info() override { return {_player.status, std::nullopt}; }

 private:
  Player _player;
};

// Zero or one player, as the test sets it.
class OnePlayerManager : public platform::MediaSessionManager {
 public:
  std::shared_ptr<platform::MediaSession> current_session() override {
    if (!player) {
      return nullptr;
    }
    // Every call makes a new session object, so the sampler has to compare what the session
    // reports; a new pointer says nothing about a new state.
    return std::make_shared<OnePlayerSession>(*player);
  }
  std::optional<Player> player;
};

// The manager made here has no player. The test drives poll_once with a manager of its own, whose
// player it can change between polls.
MediaBackend one_player_backend() {
  MediaBackend backend;
  backend.request_manager = [] { return std::make_unique<OnePlayerManager>(); };
  backend.unsupported_reason = [] { return std::optional<std::string>(); };
  return backend;
}

struct Poll {
  const char* what;
  double advance_seconds;  // on the clock before the poll
  std::optional<Player> player;
  int told;  // listener calls that the poll makes
};

// The rows form one story: each is judged against the state and clock time that the row before it
// left, so their order matters.
TEST(MediaChangeListener, OnlyNewStatesAreTold) {
  Player seek;
  seek.position = 90.0;
  Player paused = seek;
  paused.status = "Paused";
  Player other = paused;
  other.title = "Other";
  other.status = "Playing";
  other.position = 0.0;
  Player with_art = other;
  with_art.title = "Art";
  with_art.thumbnail = std::make_shared<BytesThumbnail>(fixture("one_pixel.png"));
  const auto at = [](Player p, double position) {
    p.position = position;
    return p;
  };
  // At 31.0 one second after 30.0 the track is where it should be. One second later 32.0 is due,
  // and 32.6 still passes as drift; the jump to 90.0 does not. While paused, an unchanged 90.0
  // after 5 s is no news either.
  const std::vector<Poll> polls = {
      {"first track", 0.0, Player{}, 1},
      {"plays on", 1.0, at(Player{}, 31.0), 0},
      {"plays on with a little drift", 1.0, at(Player{}, 32.6), 0},
      {"seek", 1.0, seek, 1},
      {"paused", 0.0, paused, 1},
      {"stays paused", 5.0, paused, 0},
      {"another track", 1.0, other, 1},
      {"a track with art: the state, then the cover", 1.0, with_art, 2},
      {"the player is gone", 1.0, std::nullopt, 1},
      {"still gone", 1.0, std::nullopt, 0},
  };
  test::LineCapture printed;
  auto clock = std::make_shared<ManualClock>();
  MediaSampler sampler(one_player_backend(), clock);
  int told = 0;
  EXPECT_TRUE(sampler.set_change_listener([&told] { ++told; }));
  OnePlayerManager manager;
  for (const Poll& poll : polls) {
    clock->advance(poll.advance_seconds);
    manager.player = poll.player;
    // Counting per row keeps one wrong row from failing those after it.
    const int before = told;
    sampler.poll_once(manager);
    EXPECT_EQ(told - before, poll.told) << poll.what;
  }
  // The cover read in the art row still waits to be taken, though the player has gone since.
  EXPECT_TRUE(sampler.take_cover().has_value());
  // An empty function removes the listener. A player appearing after none would be news, so the
  // total staying at 7 (1+1+1+1+2+1) shows that the removal worked.
  sampler.set_change_listener({});
  manager.player = Player{};
  sampler.poll_once(manager);
  EXPECT_EQ(told, 7) << "told after the listener was removed";
}

// False tells the caller that no news will come from this sampler, so it cannot rely on being
// called.
TEST(MediaChangeListener, NullSamplerCannotTell) {
  NullMediaSampler null_sampler;
  EXPECT_FALSE(null_sampler.set_change_listener([] {}));
}

}  // namespace
}  // namespace pelorin
