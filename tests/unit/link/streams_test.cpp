// The table of streams: every stream has its row, and a row's switches act as the row says.
#include "listener/link/streams.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fake_roles.h"
#include "fakes/fake_serial_port.h"
#include "listener/link/device_session.h"

namespace pelorin {
namespace {

using fakes::FakeSerialPort;
using fakes::FakeWorld;

const std::vector<Stream> ALL_STREAMS = {Stream::stats,   Stream::temps,   Stream::time,
                                         Stream::process, Stream::sysinfo, Stream::media,
                                         Stream::weather, Stream::volume,  Stream::heartbeat};

TEST(StreamTable, EveryStreamHasOneRowAndEveryRowItsSender) {
  ASSERT_EQ(ALL_STREAMS.size(), STREAM_COUNT);
  for (Stream stream : ALL_STREAMS) {
    const StreamRow& row = stream_row(stream);
    EXPECT_EQ(row.stream, stream) << row.name;
    EXPECT_NE(row.send, nullptr) << row.name;
    // A switch comes in pairs with a wish to switch; an always-on row has neither.
    EXPECT_EQ(row.on_command.empty(), row.wanted == nullptr) << row.name;
    EXPECT_EQ(row.off_command.empty(), row.wanted == nullptr) << row.name;
  }
  // The periodic order within a pass.
  std::vector<std::string> order;
  for (const StreamRow& row : stream_table()) {
    order.emplace_back(row.name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"stats", "temps", "time", "process", "weather",
                                             "media", "volume", "heartbeat", "sysinfo"}));
}

// What each switch does: the wish, the samplers told and the refresh, from a fresh session.
struct SwitchCase {
  Stream stream;
  std::string on;
  std::string off;
  std::vector<std::string> sampler_calls;  // on, then off
  std::vector<bool> media_calls;
  double interval_seconds;
};

TEST(StreamTable, EachSwitchSetsItsWishAndItsSamplers) {
  const std::vector<SwitchCase> cases = {
      {Stream::stats,
       "CMD:STAT_STREAM:ON",
       "CMD:STAT_STREAM:OFF",
       {"stats=1", "stats=0"},
       {},
       STAT_INTERVAL_SECONDS},
      {Stream::temps,
       "CMD:TEMPS_STREAM:ON",
       "CMD:TEMPS_STREAM:OFF",
       {"temps=1", "temps=0"},
       {},
       TEMPS_INTERVAL_SECONDS},
      {Stream::time, "CMD:TIME_STREAM:ON", "CMD:TIME_STREAM:OFF", {}, {}, TIME_INTERVAL_SECONDS},
      {Stream::process,
       "CMD:PROC_STREAM:ON",
       "CMD:PROC_STREAM:OFF",
       {"process=1", "process=0"},
       {},
       NO_SCHEDULE},
      {Stream::sysinfo, "CMD:SYSINFO_STREAM:ON", "CMD:SYSINFO_STREAM:OFF", {}, {}, NO_SCHEDULE},
      {Stream::media,
       "CMD:MEDIA_STREAM:ON",
       "CMD:MEDIA_STREAM:OFF",
       {},
       {true, false},
       MEDIA_INTERVAL_SECONDS},
      {Stream::weather,
       "CMD:WEATHER_STREAM:ON",
       "CMD:WEATHER_STREAM:OFF",
       {},
       {},
       WEATHER_INTERVAL_SECONDS},
  };
  for (const auto& c : cases) {
    const StreamRow& row = stream_row(c.stream);
    EXPECT_EQ(row.on_command, c.on);
    EXPECT_EQ(row.off_command, c.off);
    EXPECT_EQ(row.interval_seconds, c.interval_seconds) << c.on;
    ManualClock clock;
    FakeSerialPort port{clock};
    FakeWorld world;
    DeviceSession session(port, world.deps());
    EXPECT_FALSE(session.state().wants(c.stream)) << c.on;
    EXPECT_EQ(session.handle_command(c.on), RefreshSet{c.stream});
    EXPECT_TRUE(session.state().wants(c.stream)) << c.on;
    EXPECT_TRUE(session.handle_command(c.off).empty()) << c.off;
    EXPECT_FALSE(session.state().wants(c.stream)) << c.off;
    EXPECT_EQ(world.sampler->calls, c.sampler_calls) << c.on;
    EXPECT_EQ(world.media->enabled_calls, c.media_calls) << c.on;
    EXPECT_TRUE(port.writes.empty()) << c.on;
  }
}

TEST(StreamTable, AlwaysOnRowsAreWantedWhateverTheBoardSays) {
  StreamState state;
  EXPECT_TRUE(state.wants(Stream::volume));
  EXPECT_TRUE(state.wants(Stream::heartbeat));
  EXPECT_EQ(stream_row(Stream::volume).interval_seconds, VOLUME_POLL_INTERVAL_SECONDS);
  EXPECT_EQ(stream_row(Stream::heartbeat).interval_seconds, HEARTBEAT_INTERVAL_SECONDS);
}

// A feed's switch reaches the sampler's setter of that feed, and the clean-up after a session
// switches off every feed a stream switches on, media aside.
TEST(StreamTable, FeedsReachTheirSettersAndAreSwitchedOffAfterASession) {
  fakes::FakeSampler sampler;
  sampler.set_feed_enabled(SamplerFeed::stats, true);
  sampler.set_feed_enabled(SamplerFeed::temps, true);
  sampler.set_feed_enabled(SamplerFeed::process, true);
  EXPECT_EQ(sampler.calls, (std::vector<std::string>{"stats=1", "temps=1", "process=1"}));
  sampler.calls.clear();
  switch_off_sampler_feeds(sampler);
  EXPECT_EQ(sampler.calls, (std::vector<std::string>{"process=0", "temps=0", "stats=0"}));
}

}  // namespace
}  // namespace pelorin
