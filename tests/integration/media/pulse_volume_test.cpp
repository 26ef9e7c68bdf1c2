// The volume controller against a real PulseAudio server on a null sink.
#include <gtest/gtest.h>

#include <memory>

#include "integration/media/peers.h"
#include "listener/metrics/volume_controller.h"
#include "platform/audio_endpoint.h"

namespace pelorin {
namespace {

using testing::PulseServer;
using testing::wait_until;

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

TEST(PulseEndpoint, NoServerIsAnAudioError) {
  const auto dir = testing::make_temp_dir("nopulse");
  setenv("PULSE_SERVER", ("unix:" + (dir / "absent").string()).c_str(), 1);
  EXPECT_THROW(platform::acquire_default_audio_endpoint(), platform::AudioError);
  VolumeController volume;
  EXPECT_EQ(volume.get_volume(), 50);
  EXPECT_FALSE(volume.get_mute());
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

}  // namespace
}  // namespace pelorin
