// The volume controller against a real PulseAudio server on a null sink.
#include <gtest/gtest.h>

#include "support/line_capture.h"
#include "support/scoped_env.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/line_printer.h"
#include "common/trace.h"
#include "integration/media/peers.h"
#include "listener/metrics/volume_controller.h"
#include "platform/audio_endpoint.h"

namespace pelorin {
namespace {

using testing::PulseServer;
using testing::wait_until;

double seconds_taken(const std::function<void()>& call) {
  const auto start = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class PulseVolume : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<PulseServer>();
    if (!server->started()) {
      GTEST_SKIP() << server->why_not();
    }
    ASSERT_TRUE(server->pactl("set-sink-volume @DEFAULT_SINK@ 40%"));
    ASSERT_TRUE(server->pactl("set-sink-mute @DEFAULT_SINK@ 0"));
  }
  std::unique_ptr<PulseServer> server;
};

TEST_F(PulseVolume, FollowsChangesMadeOutside) {
  VolumeController volume;
  EXPECT_EQ(volume.get_volume(), 40);
  EXPECT_FALSE(volume.get_mute());
  for (int percent : {80, 0, 100, 13, 150}) {
    ASSERT_TRUE(server->pactl("set-sink-volume @DEFAULT_SINK@ " + std::to_string(percent) + "%"));
    const int want = std::min(percent, 100);
    EXPECT_TRUE(wait_until([&] { return volume.get_volume() == want; }))
        << "pactl " << percent << "%, controller " << volume.get_volume();
  }
  ASSERT_TRUE(server->pactl("set-sink-mute @DEFAULT_SINK@ 1"));
  EXPECT_TRUE(wait_until([&] { return volume.get_mute(); }));
  ASSERT_TRUE(server->pactl("set-sink-mute @DEFAULT_SINK@ 0"));
  EXPECT_TRUE(wait_until([&] { return !volume.get_mute(); }));
}

TEST_F(PulseVolume, ChangesMadeOutsideArePushedToTheListener) {
  // Shared with the listener, which runs on the audio system's thread.
  struct Heard {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
  };
  auto heard = std::make_shared<Heard>();
  VolumeController volume;
  volume.set_change_listener([heard] {
    std::lock_guard lock(heard->mutex);
    ++heard->count;
    heard->changed.notify_all();
  });
  EXPECT_EQ(volume.get_volume(), 40);
  EXPECT_TRUE(volume.pushes_changes());
  // Each change is told to the listener, and the read right after it has the new value: no
  // poll is needed to see it.
  const auto pushed = [&](const std::string& command, const std::function<bool()>& seen) {
    std::unique_lock lock(heard->mutex);
    const int before = heard->count;
    lock.unlock();
    if (!server->pactl(command)) {
      return false;
    }
    lock.lock();
    return heard->changed.wait_for(lock, std::chrono::seconds(5),
                                   [&] { return heard->count > before && seen(); });
  };
  EXPECT_TRUE(
      pushed("set-sink-volume @DEFAULT_SINK@ 80%", [&] { return volume.get_volume() == 80; }));
  EXPECT_TRUE(pushed("set-sink-mute @DEFAULT_SINK@ 1", [&] { return volume.get_mute(); }));
  EXPECT_TRUE(
      pushed("set-sink-volume @DEFAULT_SINK@ 13%", [&] { return volume.get_volume() == 13; }));
  volume.set_change_listener({});
  EXPECT_FALSE(volume.pushes_changes());
}

TEST_F(PulseVolume, SetsWhatPactlThenReads) {
  VolumeController volume;
  const std::pair<int, int> cases[] = {{35, 35}, {100, 100}, {150, 100}, {-5, 0}, {73, 73}};
  for (const auto& [requested, expected] : cases) {
    volume.set_volume(requested);
    EXPECT_EQ(server->volume_percent(), expected) << "set " << requested;
    EXPECT_EQ(volume.get_volume(), expected) << "set " << requested;
  }
  volume.set_mute(true);
  EXPECT_TRUE(server->muted());
  EXPECT_TRUE(volume.get_mute());
  volume.set_mute(false);
  EXPECT_FALSE(server->muted());
}

TEST_F(PulseVolume, KeepsChannelBalanceWhenSetting) {
  ASSERT_TRUE(server->pactl("set-sink-volume @DEFAULT_SINK@ 60% 30%"));
  VolumeController volume;
  EXPECT_TRUE(wait_until([&] { return volume.get_volume() == 60; }));  // the louder channel
  volume.set_volume(80);
  const auto out = server->pactl("get-sink-volume @DEFAULT_SINK@");
  ASSERT_TRUE(out);
  EXPECT_NE(out->find("80%"), std::string::npos) << *out;
  EXPECT_NE(out->find("40%"), std::string::npos) << *out;
}

TEST_F(PulseVolume, FollowsANewDefaultSink) {
  VolumeController volume;
  EXPECT_EQ(volume.get_volume(), 40);
  ASSERT_TRUE(server->pactl("load-module module-null-sink sink_name=second"));
  ASSERT_TRUE(server->pactl("set-sink-volume second 22%"));
  ASSERT_TRUE(server->pactl("set-default-sink second"));
  EXPECT_TRUE(wait_until([&] { return volume.get_volume() == 22; })) << volume.get_volume();
  volume.set_volume(64);
  const auto out = server->pactl("get-sink-volume second");
  ASSERT_TRUE(out);
  EXPECT_NE(out->find("64%"), std::string::npos) << *out;
}

TEST_F(PulseVolume, LostServerGivesNeutralValuesAndARestartIsPickedUp) {
  VolumeController volume;
  ASSERT_TRUE(server->pactl("set-sink-volume @DEFAULT_SINK@ 80%"));
  ASSERT_TRUE(server->pactl("set-sink-mute @DEFAULT_SINK@ 1"));
  ASSERT_TRUE(wait_until([&] { return volume.get_volume() == 80 && volume.get_mute(); }));

  server->kill();
  EXPECT_TRUE(wait_until([&] { return volume.get_volume() == 50; }));
  EXPECT_FALSE(volume.get_mute());
  volume.set_volume(10);  // dropped, nothing thrown
  volume.set_mute(true);

  server->start();
  ASSERT_TRUE(server->started()) << server->why_not();
  ASSERT_TRUE(server->pactl("set-sink-volume @DEFAULT_SINK@ 66%"));
  EXPECT_TRUE(wait_until([&] { return volume.get_volume() == 66; })) << volume.get_volume();
  volume.set_mute(true);
  EXPECT_TRUE(server->muted());
}

// A stopped server keeps its socket open and answers nothing. The session thread that asks
// must not wait for it: reads give what was last known, a write is queued for the server.
TEST_F(PulseVolume, FrozenServerDoesNotHoldTheCaller) {
  VolumeController volume;
  ASSERT_EQ(volume.get_volume(), 40);
  server->freeze();
  constexpr double PROMPT_SECONDS = 0.5;  // against 2 to 12 s of waiting for the server
  int volume_read = -1;
  bool mute_read = true;
  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"get_volume", [&] { volume_read = volume.get_volume(); }},
      {"get_mute", [&] { mute_read = volume.get_mute(); }},
      {"set_volume", [&] { volume.set_volume(30); }},
      {"set_mute", [&] { volume.set_mute(true); }},
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& [name, call] : calls) {
      const double taken = seconds_taken(call);
      ASSERT_LT(taken, PROMPT_SECONDS) << name << " took " << taken << " s, round " << round;
    }
    if (round == 0) {  // what was last known, then what was asked for
      EXPECT_EQ(volume_read, 40);
      EXPECT_FALSE(mute_read);
    } else {
      EXPECT_EQ(volume_read, 30);
      EXPECT_TRUE(mute_read);
    }
  }
  server->thaw();
  // The queued writes reach the server, and its own changes are followed again.
  EXPECT_TRUE(wait_until([&] { return server->volume_percent() == 30 && server->muted(); }));
  ASSERT_TRUE(server->pactl("set-sink-volume @DEFAULT_SINK@ 70%"));
  ASSERT_TRUE(server->pactl("set-sink-mute @DEFAULT_SINK@ 0"));
  EXPECT_TRUE(wait_until([&] { return volume.get_volume() == 70 && !volume.get_mute(); }))
      << volume.get_volume();
}

// Stopped before the first call: connecting happens off the caller's thread, so the caller gets
// the neutral values at once, and the real ones once the server answers again.
TEST_F(PulseVolume, ServerFrozenBeforeTheFirstCallIsNotWaitedFor) {
  server->freeze();
  auto volume = std::make_unique<VolumeController>();
  // The first call may wait a moment for a first answer, every later one does not.
  double bound = 1.0;
  for (int i = 0; i < 20; ++i) {
    int read = -1;
    const double taken = seconds_taken([&] { read = volume->get_volume(); });
    ASSERT_LT(taken, bound) << "call " << i << " took " << taken << " s";
    EXPECT_EQ(read, 50);
    bound = 0.5;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Shutting down does not wait for the server either.
  EXPECT_LT(seconds_taken([&] { volume.reset(); }), 0.5);

  VolumeController later;
  EXPECT_EQ(later.get_volume(), 50);
  server->thaw();
  EXPECT_TRUE(wait_until([&] { return later.get_volume() == 40; })) << later.get_volume();
}

// An outage is one condition: traced when it begins and when it ends, not at every poll.
TEST_F(PulseVolume, OutageIsTracedWhenItBeginsAndWhenItEnds) {
  VolumeController volume;
  ASSERT_EQ(volume.get_volume(), 40);
  test::LineCapture lines(test::LineCapture::TRACING);
  server->kill();
  ASSERT_TRUE(wait_until([&] { return volume.get_volume() == 50; }));
  for (int i = 0; i < 50; ++i) {  // ten seconds of the session's polling, compressed
    volume.get_volume();
    volume.get_mute();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(lines.count_prefix("Audio endpoint unavailable: "), 1);
  EXPECT_EQ(lines.count_prefix("Audio endpoint available again."), 0);

  server->start();
  ASSERT_TRUE(server->started()) << server->why_not();
  ASSERT_TRUE(server->pactl("set-sink-volume @DEFAULT_SINK@ 45%"));
  ASSERT_TRUE(wait_until([&] { return volume.get_volume() == 45; })) << volume.get_volume();
  for (int i = 0; i < 20; ++i) {
    volume.get_volume();
    volume.get_mute();
  }
  EXPECT_EQ(lines.count_prefix("Audio endpoint unavailable: "), 1);
  EXPECT_EQ(lines.count_prefix("Audio endpoint available again."), 1);
}

TEST(PulseEndpoint, NoServerIsAnAudioError) {
  const auto dir = testing::make_temp_dir("nopulse");
  setenv("PULSE_SERVER", ("unix:" + (dir / "absent").string()).c_str(), 1);
  EXPECT_THROW(platform::acquire_default_audio_endpoint(), platform::AudioError);
  test::LineCapture lines(test::LineCapture::TRACING);
  VolumeController volume;
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(volume.get_volume(), 50);
    EXPECT_FALSE(volume.get_mute());
  }
  EXPECT_EQ(lines.count_prefix("Audio endpoint unavailable: "), 1);
  std::filesystem::remove_all(dir);
}

// Voluntary context switches of this process's thread of that name; -1 when there is none.
long long switches_of_thread(const std::string& name) {
  constexpr std::string_view KEY = "voluntary_ctxt_switches:";
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm != name) {
      continue;
    }
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind(KEY, 0) == 0) {
        return std::stoll(line.substr(KEY.size()));
      }
    }
  }
  return -1;
}

// While no server answers, the session asks for the endpoint at every volume poll; between
// two connection attempts those calls fail at once and leave the reconnect thread asleep.
TEST(PulseEndpoint, CallsDuringAnOutageLeaveTheReconnectThreadAsleep) {
  const auto dir = testing::make_temp_dir("nopulse-quiet");
  setenv("PULSE_SERVER", ("unix:" + (dir / "absent").string()).c_str(), 1);
  const platform::AudioEndpointFactory acquire = platform::make_audio_endpoint_factory();
  EXPECT_THROW(acquire(), platform::AudioError);  // the first attempt has failed
  const long long before = switches_of_thread("audio-reconnect");
  ASSERT_GE(before, 0) << "no reconnect thread";
  constexpr int CALLS = 200;  // a second's polls take far less than the pause between attempts
  for (int i = 0; i < CALLS; ++i) {
    EXPECT_THROW(acquire(), platform::AudioError);
  }
  // A few for an attempt that falls into the calls, none for the calls themselves.
  EXPECT_LT(switches_of_thread("audio-reconnect") - before, 10);
  std::filesystem::remove_all(dir);
}

// Without a configured address and without any native socket, acquiring fails at once with a
// clear text instead of starting a main loop that cannot connect.
TEST(PulseEndpoint, NoSocketAnywhereFailsBeforeConnecting) {
  const auto dir = testing::make_temp_dir("nosocket");
  unsetenv("PULSE_SERVER");
  setenv("PULSE_RUNTIME_PATH", (dir / "runtime").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  setenv("HOME", dir.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  if (std::filesystem::exists("/run/pulse/native")) {
    GTEST_SKIP() << "a system-wide PulseAudio socket exists here";
  }
  try {
    platform::acquire_default_audio_endpoint();
    ADD_FAILURE() << "acquired an endpoint without a server";
  } catch (const platform::AudioError& e) {
    EXPECT_STREQ(e.what(), "no audio server is running (no PulseAudio socket found)");
  }
  VolumeController volume;
  EXPECT_EQ(volume.get_volume(), 50);
  EXPECT_FALSE(volume.get_mute());
  std::filesystem::remove_all(dir);
}

// Where a server that starts later puts its socket, and what tells the client where to look.
struct LateServerLayout {
  const char* name;
  bool runtime_dir;  // $XDG_RUNTIME_DIR/pulse/native, the desktop's; else PULSE_SERVER's socket
};

// A PulseAudio server started when the test says, with nothing of it there before: neither
// its socket nor the folders that will hold it.
class LateServer {
 public:
  LateServer(const std::filesystem::path& dir, const LateServerLayout& layout)
      : _dir(dir), _layout(layout) {
    std::filesystem::create_directories(_dir / "home");
    std::filesystem::create_directories(_dir / "run");
    std::filesystem::permissions(_dir / "run", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
  }
  ~LateServer() { _process.stop(); }
  LateServer(const LateServer&) = delete;
  LateServer& operator=(const LateServer&) = delete;

  std::filesystem::path socket() const {
    return _layout.runtime_dir ? _dir / "run/pulse/native" : _dir / "later/audio/native";
  }
  bool start() {
    std::vector<std::string> argv = {"env",
                                     "HOME=" + (_dir / "home").string(),
                                     "XDG_RUNTIME_DIR=" + (_dir / "run").string(),
                                     "pulseaudio",
                                     "-n",
                                     "--daemonize=no",
                                     "--exit-idle-time=-1",
                                     "--use-pid-file=no",
                                     "--disallow-exit",
                                     "--log-target=stderr",
                                     "--load=module-null-sink sink_name=pelorin_late"};
    std::string native = "--load=module-native-protocol-unix auth-anonymous=1";
    if (!_layout.runtime_dir) {
      std::filesystem::create_directories(socket().parent_path());
      native += " socket=" + socket().string();
    }
    argv.push_back(native);
    _process = testing::ChildProcess(argv, _dir / "pulseaudio.log");
    return wait_until([this] { return std::filesystem::exists(socket()); }, 15.0);
  }

 private:
  std::filesystem::path _dir;
  LateServerLayout _layout;
  testing::ChildProcess _process;
};

// The host has no audio server when the controller first asks; one starts later. Nobody polls
// in between: the connection is told to the change listener, whose read then finds the
// server's volume.
TEST(PulseEndpoint, ServerThatStartsLaterIsToldToTheListener) {
  if (!testing::run_command("command -v pulseaudio >/dev/null && command -v pactl >/dev/null")) {
    GTEST_SKIP() << "pulseaudio or pactl is not installed";
  }
  const LateServerLayout layouts[] = {
      {"XDG_RUNTIME_DIR without a pulse folder yet", true},
      {"PULSE_SERVER naming a socket in folders not made yet", false}};
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const auto dir = testing::make_temp_dir("pulse-late");
    LateServer server(dir, layout);
    const std::optional<std::string> pulse_server =
        layout.runtime_dir ? std::nullopt
                           : std::optional<std::string>("unix:" + server.socket().string());
    test::ScopedEnv server_env("PULSE_SERVER", pulse_server);
    test::ScopedEnv runtime_env("XDG_RUNTIME_DIR", (dir / "run").string());
    test::ScopedEnv pulse_runtime_env("PULSE_RUNTIME_PATH", std::nullopt);
    test::ScopedEnv home_env("HOME", (dir / "home").string());
    test::ScopedEnv config_env("XDG_CONFIG_HOME", (dir / "home/.config").string());
    struct Heard {
      std::mutex mutex;
      std::condition_variable changed;
      int count = 0;
    };
    auto heard = std::make_shared<Heard>();
    {
      VolumeController volume;
      volume.set_change_listener([heard] {
        std::lock_guard lock(heard->mutex);
        ++heard->count;
        heard->changed.notify_all();
      });
      EXPECT_EQ(volume.get_volume(), 50);
      EXPECT_TRUE(volume.pushes_changes()) << "the session would poll for the server";
      ASSERT_TRUE(server.start()) << "pulseaudio did not start, see " << dir;
      ASSERT_TRUE(wait_until(
          [] { return testing::run_command("pactl info >/dev/null 2>&1").has_value(); }));
      ASSERT_TRUE(testing::run_command("pactl set-sink-volume @DEFAULT_SINK@ 37%"));
      {
        std::unique_lock lock(heard->mutex);
        ASSERT_TRUE(heard->changed.wait_for(lock, std::chrono::seconds(30), [&] {
          return heard->count > 0;
        })) << "the connection was never told";
      }
      EXPECT_TRUE(wait_until([&] { return volume.get_volume() == 37; })) << volume.get_volume();
      volume.set_change_listener({});
    }
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
}  // namespace pelorin
