/*
 * Checks how a VolumeController turns an audio endpoint's level, mute flag and change notices into
 * percentages, neutral fallbacks, trace lines and the answer whether polling is needed.
 * FakeAudioSystem hands out endpoints for the device that is the default at that moment, and a
 * FakeEndpoint stays bound to its device. Replacing default_device therefore goes unnoticed until
 * a call on the old one fails and the controller acquires again. Tests play a device loss by
 * marking the current device broken first and then putting a new one in its place; the other way
 * round would break the new one. What reached a device is read from the shared FakeDevice.
 */
#include "listener/metrics/volume_controller.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/line_printer.h"
#include "common/trace.h"

namespace pelorin {
namespace {

using platform::AudioError;

// An endpoint whose calls fail once it is told to, as a removed device's do.
struct FakeDevice {
  double level = 0.5;
  bool muted = false;
  bool broken = false;
  bool pushes = false;  // tells a listener of changes
  // Keeps each level written, so a test can check how many writes arrived as well as their values.
  std::vector<double> set_levels;
  std::function<void()> listener;
};

class FakeEndpoint : public platform::AudioEndpoint {
 public:
  explicit FakeEndpoint(std::shared_ptr<FakeDevice> device) : _device(std::move(device)) {}
  double get_level() override { return _check().level; }
  void set_level(double level) override {
    _check().level = level;
    _device->set_levels.push_back(level);
  }
  bool get_mute() override { return _check().muted; }
  void set_mute(bool muted) override { _check().muted = muted; }
  // Does not go through _check(), so a listener can be set or removed on a broken device without
  // an exception. The result tells whether the device will report its changes.
  bool set_change_listener(std::function<void()> listener) override {
    _device->listener = std::move(listener);
    return _device->pushes;
  }

 private:
  // The level and mute calls pass through here, and the flag is read at each call, so an endpoint
  // can start failing after it was acquired.
  FakeDevice& _check() {
    if (_device->broken) {
      throw AudioError("device removed");
    }
    return *_device;
  }
  std::shared_ptr<FakeDevice> _device;
};

// Hands out endpoints on the current default device and counts acquisitions.
struct FakeAudioSystem {
  std::shared_ptr<FakeDevice> default_device = std::make_shared<FakeDevice>();
  bool has_device = true;
  int acquisitions = 0;

  // The factory refers to this object, which has to outlive the controller; the tests declare it
  // first for that reason.
  platform::AudioEndpointFactory factory() {
    return [this]() -> std::unique_ptr<platform::AudioEndpoint> {
      // Counted before the device check, so failed attempts show up as well.
      ++acquisitions;
      if (!has_device) {
        throw AudioError("no audio output device");
      }
      return std::make_unique<FakeEndpoint>(default_device);
    };
  }
};

// Captures printed lines with tracing on.
class TraceCapture {
 public:
  // The sink refers to this object, so the previous sink has to be back in place before the lines
  // are destroyed. The verbose flag is saved too, which keeps tracing from leaking into other
  // tests.
  TraceCapture() {
    _was_verbose = VERBOSE.exchange(true);
    // Copies the text, since a string_view does not own it.
    _previous = set_line_sink([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~TraceCapture() {
    set_line_sink(_previous);
    VERBOSE = _was_verbose;
  }
  std::vector<std::string> lines;

 private:
  bool _was_verbose = false;
  LineSink _previous;
};

TEST(VolumeController, LevelsBecomeRoundedClampedPercentages) {
  // Halves go to the even neighbour: 12.5 gives 12 and 62.5 gives 62, but 37.5 gives 38. A level
  // of 1.5 would be 150 and is cut to 100.
  const std::pair<double, int> cases[] = {{0.125, 12}, {0.625, 62}, {0.375, 38}, {0.999, 100},
                                          {0.0, 0},    {0.5, 50},   {1.5, 100},  {0.73, 73}};
  for (const auto& [level, percent] : cases) {
    FakeAudioSystem audio;
    audio.default_device->level = level;
    VolumeController volume(audio.factory());
    EXPECT_EQ(volume.get_volume(), percent) << "level " << level;
  }
}

TEST(VolumeController, SetVolumeClampsInsteadOfRejecting) {
  const std::pair<int, double> cases[] = {{150, 1.0}, {-5, 0.0}, {40, 0.4}, {100, 1.0}, {0, 0.0}};
  for (const auto& [percent, level] : cases) {
    FakeAudioSystem audio;
    VolumeController volume(audio.factory());
    volume.set_volume(percent);
    // Exactly one write: the clamped value goes out directly, without an earlier write of the raw
    // one.
    ASSERT_EQ(audio.default_device->set_levels.size(), 1u);
    EXPECT_DOUBLE_EQ(audio.default_device->set_levels[0], level) << percent;
  }
}

TEST(VolumeController, MuteIsReadAndSet) {
  FakeAudioSystem audio;
  VolumeController volume(audio.factory());
  EXPECT_FALSE(volume.get_mute());
  volume.set_mute(true);
  EXPECT_TRUE(audio.default_device->muted);
  EXPECT_TRUE(volume.get_mute());
  volume.set_mute(false);
  EXPECT_FALSE(audio.default_device->muted);
}

TEST(VolumeController, EndpointIsAcquiredLazilyAndOnce) {
  FakeAudioSystem audio;
  VolumeController volume(audio.factory());
  EXPECT_EQ(audio.acquisitions, 0);
  for (int i = 0; i < 20; ++i) {
    volume.get_volume();
    volume.get_mute();
  }
  volume.set_volume(30);
  // Construction acquired nothing, and the 41 calls since then share one endpoint.
  EXPECT_EQ(audio.acquisitions, 1);
}

TEST(VolumeController, NoDeviceGivesNeutralValuesAfterTwoAttemptsEach) {
  FakeAudioSystem audio;
  audio.has_device = false;
  TraceCapture capture;
  VolumeController volume(audio.factory());
  // 50 and unmuted stand in for the values that cannot be read. Each of the four calls in this
  // test tries to acquire twice, which takes the count from 2 to 8.
  EXPECT_EQ(volume.get_volume(), 50);
  EXPECT_EQ(audio.acquisitions, 2);
  EXPECT_FALSE(volume.get_mute());
  EXPECT_EQ(audio.acquisitions, 4);
  volume.set_volume(80);  // dropped
  volume.set_mute(true);  // dropped
  EXPECT_EQ(audio.acquisitions, 8);
  // One lasting condition: traced once, not at every call.
  ASSERT_EQ(capture.lines.size(), 1u);
  EXPECT_EQ(capture.lines[0], "Audio endpoint unavailable: no audio output device");
}

TEST(VolumeController, OutageIsTracedWhenItBeginsAndWhenItEnds) {
  FakeAudioSystem audio;
  TraceCapture capture;
  VolumeController volume(audio.factory());
  const auto poll_for_a_while = [&] {
    for (int i = 0; i < 250; ++i) {  // 25 s of the session's polling
      volume.get_volume();
      volume.get_mute();
    }
  };
  poll_for_a_while();
  EXPECT_TRUE(capture.lines.empty());
  for (int outage = 0; outage < 2; ++outage) {
    // Both settings are needed: the broken flag makes the held endpoint fail, and the missing
    // device makes its replacement fail too.
    audio.has_device = false;
    audio.default_device->broken = true;
    poll_for_a_while();
    volume.set_volume(20);
    audio.has_device = true;
    // A fresh device, because the old one stays broken.
    audio.default_device = std::make_shared<FakeDevice>();
    poll_for_a_while();
  }
  // Each outage gives one line at its start and one at its end despite 501 calls in between; the
  // second round shows that the reporting starts over.
  const std::vector<std::string> expected = {
      "Audio endpoint unavailable: no audio output device", "Audio endpoint available again.",
      "Audio endpoint unavailable: no audio output device", "Audio endpoint available again."};
  EXPECT_EQ(capture.lines, expected);
}

TEST(VolumeController, FailingEndpointIsReplacedByTheNewDefaultWithoutATrace) {
  FakeAudioSystem audio;
  audio.default_device->level = 0.2;
  VolumeController volume(audio.factory());
  EXPECT_EQ(volume.get_volume(), 20);
  // The device goes away; a new default appears.
  audio.default_device->broken = true;
  audio.default_device = std::make_shared<FakeDevice>();
  audio.default_device->level = 0.9;
  audio.default_device->muted = true;
  TraceCapture capture;
  // The first attempt fails on the old device and the second acquires the new default, so the
  // caller already gets the new level from this call. As the call succeeded, there is no outage to
  // trace.
  EXPECT_EQ(volume.get_volume(), 90);
  EXPECT_EQ(audio.acquisitions, 2);
  EXPECT_TRUE(volume.get_mute());
  EXPECT_EQ(audio.acquisitions, 2);
  EXPECT_TRUE(capture.lines.empty());
}

TEST(VolumeController, RecoversWhenTheDeviceComesBack) {
  FakeAudioSystem audio;
  audio.has_device = false;
  VolumeController volume(audio.factory());
  EXPECT_EQ(volume.get_volume(), 50);
  audio.has_device = true;
  audio.default_device->level = 0.61;
  // The failure before is not remembered: the next call tries to acquire again without being told
  // that the device is back.
  EXPECT_EQ(volume.get_volume(), 61);
}

TEST(VolumeController, PushesChangesOnlyWhileItsEndpointCanTellOfThem) {
  FakeAudioSystem audio;
  audio.default_device->pushes = true;
  VolumeController volume(audio.factory());
  int heard = 0;
  volume.set_change_listener([&] { ++heard; });
  EXPECT_FALSE(volume.pushes_changes());  // nothing acquired yet
  // The first read acquires the endpoint, and the listener set earlier is passed on to it then.
  EXPECT_EQ(volume.get_volume(), 50);
  EXPECT_TRUE(volume.pushes_changes());
  // Calling an empty std::function would throw, so the test stops here if the listener did not
  // arrive.
  ASSERT_TRUE(audio.default_device->listener);
  audio.default_device->listener();
  EXPECT_EQ(heard, 1);
  // The device goes; the new default cannot tell of changes: poll again.
  audio.default_device->broken = true;
  audio.default_device = std::make_shared<FakeDevice>();
  EXPECT_EQ(volume.get_volume(), 50);
  // The level of 50 above equals the fallback for a missing device; the second acquisition is what
  // shows that it was read from the new one.
  EXPECT_EQ(audio.acquisitions, 2);
  EXPECT_FALSE(volume.pushes_changes());
  EXPECT_TRUE(audio.default_device->listener) << "the new endpoint gets the listener too";
  // One that can: pushing again, and removing the listener ends it on the endpoint too.
  audio.default_device->broken = true;
  audio.default_device = std::make_shared<FakeDevice>();
  audio.default_device->pushes = true;
  EXPECT_FALSE(volume.get_mute());
  EXPECT_TRUE(volume.pushes_changes());
  volume.set_change_listener({});
  EXPECT_FALSE(volume.pushes_changes());
  EXPECT_FALSE(audio.default_device->listener);
}

// A connector that tells of its connections, as the PulseAudio one does.
class TellingConnector : public platform::AudioConnector {
 public:
  explicit TellingConnector(FakeAudioSystem& audio) : _acquire(audio.factory()) {}
  std::unique_ptr<platform::AudioEndpoint> acquire() override { return _acquire(); }
  // Returning true promises a call at each connection, which lets the controller count as pushing
  // while it has no endpoint.
  bool set_connect_listener(std::function<void()> listener) override {
    connect_listener = std::move(listener);
    return true;
  }
  std::function<void()> connect_listener;

 private:
  platform::AudioEndpointFactory _acquire;
};

// Without an endpoint the session need not poll when the connector tells of a connection: the
// change listener hears of it, and the read it makes then finds the server's values.
TEST(VolumeController, ConnectorThatTellsOfConnectionsCountsAsPushingWhileThereIsNoEndpoint) {
  FakeAudioSystem audio;
  audio.has_device = false;
  auto connector = std::make_shared<TellingConnector>(audio);
  VolumeController volume(connector);
  int heard = 0;
  volume.set_change_listener([&] { ++heard; });
  ASSERT_TRUE(connector->connect_listener) << "the connector was not given the listener";
  EXPECT_EQ(volume.get_volume(), 50);
  // The read failed and there is no endpoint, so this answer comes from the connector alone.
  EXPECT_TRUE(volume.pushes_changes());
  audio.has_device = true;
  audio.default_device->level = 0.37;
  // The device is made available before the listener fires, so the read that follows the notice
  // finds 0.37. From then on the endpoint's own ability decides, and this one cannot push.
  connector->connect_listener();
  EXPECT_EQ(heard, 1);
  EXPECT_EQ(volume.get_volume(), 37);
  EXPECT_FALSE(volume.pushes_changes()) << "this endpoint cannot tell of changes: poll";
  volume.set_change_listener({});
  EXPECT_FALSE(connector->connect_listener);
  EXPECT_FALSE(volume.pushes_changes());
}

TEST(VolumeController, FactoryThatCannotTellOfConnectionsIsPolled) {
  FakeAudioSystem audio;
  audio.has_device = false;
  VolumeController volume(audio.factory());
  volume.set_change_listener([] {});
  EXPECT_EQ(volume.get_volume(), 50);
  // The same situation as with the connector above, but a bare factory has no way to announce a
  // connection, so the caller has to keep polling to notice a device.
  EXPECT_FALSE(volume.pushes_changes());
}

}  // namespace
}  // namespace pelorin
