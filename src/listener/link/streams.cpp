#include "listener/link/streams.h"

#include <stdexcept>

#include "listener/link/device_session.h"

namespace pelorin {
namespace {

std::optional<double> send_stats(StreamTurn& turn) {
  turn.timed("send_stats", [&] { turn.session().send_stats(); });
  return std::nullopt;
}

std::optional<double> send_temps(StreamTurn& turn) {
  turn.timed("send_temps", [&] { turn.session().send_temps(); });
  return std::nullopt;
}

std::optional<double> send_time(StreamTurn& turn) {
  turn.session().send_time();
  return std::nullopt;
}

// The process table has no turns: it goes out when the sampler has a new snapshot, and records
// the version it sent.
std::optional<double> send_process(StreamTurn& turn) {
  DeviceSession& session = turn.session();
  DeviceSession::SnapshotVersions& versions = session.process_versions();
  if (turn.periodic()) {
    // The version that the pass saw, read before the send.
    turn.timed("send_process_list", [&] { session.send_process_list(); });
    versions.sent = versions.seen;
  } else {
    // Read before the send: a snapshot published while the table goes out is sent again.
    const std::uint64_t version = session.sampler().get_process_version();
    session.send_process_list();
    versions.sent = version;
  }
  return std::nullopt;
}

std::optional<double> send_system_info(StreamTurn& turn) {
  turn.session().send_system_info();
  return std::nullopt;
}

std::optional<double> send_weather(StreamTurn& turn) {
  bool sent = false;
  turn.timed("send_weather", [&] { sent = turn.session().send_weather(); });
  if (!sent) {
    return WEATHER_RETRY_SECONDS;  // no forecast at hand yet: ask again soon
  }
  return std::nullopt;
}

std::optional<double> send_media(StreamTurn& turn) {
  DeviceSession& session = turn.session();
  turn.timed("send_media", [&] { session.send_media(); });
  if (auto cover = session.media().take_cover()) {
    turn.timed("send_media_cover", [&] { session.send_media_cover(*cover); });
  }
  return std::nullopt;
}

// The board is told only what differs from what it shows (the volume row remembers it).
std::optional<double> poll_volume(StreamTurn& turn) {
  DeviceSession& session = turn.session();
  int volume = 0;
  turn.timed("volume_poll", [&] { volume = session.volume().get_volume(); });
  session.sync_volume(volume);
  session.sync_mute(session.volume().get_mute());
  // Where the audio system tells of changes (or of its coming), polling is only a safety net:
  // it rides along with the next heartbeat, so it wakes the loop for nothing of its own.
  if (session.volume().pushes_changes()) {
    return WITH_THE_HEARTBEAT;
  }
  return std::nullopt;
}

std::optional<double> send_heartbeat(StreamTurn& turn) {
  turn.session().send_heartbeat();
  return std::nullopt;
}

}  // namespace

const std::array<StreamRow, STREAM_COUNT>& stream_table() {
  static const std::array<StreamRow, STREAM_COUNT> TABLE = {{
      {Stream::stats, "stats", "CMD:STAT_STREAM:ON", "CMD:STAT_STREAM:OFF", &StreamState::stats,
       STAT_INTERVAL_SECONDS, News::none, &send_stats, SamplerFeed::stats, false},
      {Stream::temps, "temps", "CMD:TEMPS_STREAM:ON", "CMD:TEMPS_STREAM:OFF", &StreamState::temps,
       TEMPS_INTERVAL_SECONDS, News::none, &send_temps, SamplerFeed::temps, false},
      {Stream::time, "time", "CMD:TIME_STREAM:ON", "CMD:TIME_STREAM:OFF", &StreamState::time,
       TIME_INTERVAL_SECONDS, News::none, &send_time, std::nullopt, false},
      {Stream::process, "process", "CMD:PROC_STREAM:ON", "CMD:PROC_STREAM:OFF",
       &StreamState::process, NO_SCHEDULE, News::process_snapshot, &send_process,
       SamplerFeed::process, false},
      {Stream::weather, "weather", "CMD:WEATHER_STREAM:ON", "CMD:WEATHER_STREAM:OFF",
       &StreamState::weather, WEATHER_INTERVAL_SECONDS, News::none, &send_weather, std::nullopt,
       false},
      {Stream::media, "media", "CMD:MEDIA_STREAM:ON", "CMD:MEDIA_STREAM:OFF", &StreamState::media,
       MEDIA_INTERVAL_SECONDS, News::media_state, &send_media, std::nullopt, true},
      {Stream::volume, "volume", "", "", nullptr, VOLUME_POLL_INTERVAL_SECONDS, News::volume_change,
       &poll_volume, std::nullopt, false},
      {Stream::heartbeat, "heartbeat", "", "", nullptr, HEARTBEAT_INTERVAL_SECONDS, News::none,
       &send_heartbeat, std::nullopt, false},
      // Sent only when the board asks for it.
      {Stream::sysinfo, "sysinfo", "CMD:SYSINFO_STREAM:ON", "CMD:SYSINFO_STREAM:OFF",
       &StreamState::sysinfo, NO_SCHEDULE, News::none, &send_system_info, std::nullopt, false},
  }};
  return TABLE;
}

std::size_t stream_index(Stream stream) {
  const auto& table = stream_table();
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].stream == stream) {
      return i;
    }
  }
  throw std::logic_error("no row for a stream");
}

const StreamRow& stream_row(Stream stream) {
  return stream_table()[stream_index(stream)];
}

bool StreamState::wants(Stream stream) const {
  bool StreamState::*wanted = stream_row(stream).wanted;
  return wanted == nullptr || this->*wanted;
}

void switch_off_sampler_feeds(SamplerRole& sampler) {
  const auto& table = stream_table();
  for (auto row = table.rbegin(); row != table.rend(); ++row) {
    if (row->sampler_feed) {
      sampler.set_feed_enabled(*row->sampler_feed, false);
    }
  }
}

}  // namespace pelorin
