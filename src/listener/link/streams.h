#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string_view>

#include "listener/roles/session_roles.h"

// The table of the streams of host lines: one row per stream gives everything that the command
// dispatch, the session loop's schedule, the stream wishes and the clean-up after a session know
// of it. Adding a stream is a row here, a sender in DeviceSession, a role method and a backend.
namespace pelorin {

class DeviceSession;

inline constexpr double STAT_INTERVAL_SECONDS = 0.5;
inline constexpr double TEMPS_INTERVAL_SECONDS = 1.0;
inline constexpr double TIME_INTERVAL_SECONDS = 0.5;
inline constexpr double WEATHER_INTERVAL_SECONDS = 30.0;
inline constexpr double WEATHER_RETRY_SECONDS = 1.0;
inline constexpr double MEDIA_INTERVAL_SECONDS = 1.0;
inline constexpr double VOLUME_POLL_INTERVAL_SECONDS = 0.2;
// The volume poll where the audio system pushes its changes (or tells of its coming) is only a
// safety net: it goes out in the heartbeat's passes, every HEARTBEAT_INTERVAL_SECONDS.
inline constexpr double HEARTBEAT_INTERVAL_SECONDS = 2.0;
// The interval of a stream that the clock never wakes: it goes out when asked or when pushed.
inline constexpr double NO_SCHEDULE = std::numeric_limits<double>::infinity();
// What a sender returns for a next turn in the heartbeat's pass.
inline constexpr double WITH_THE_HEARTBEAT = -1.0;

// The streams, in their fixed refresh order (a refresh set is sent in this order). The last two
// are always on and never asked for by the board; heartbeat stays last.
enum class Stream { stats, temps, time, process, sysinfo, media, weather, volume, heartbeat };
inline constexpr std::size_t STREAM_COUNT = static_cast<std::size_t>(Stream::heartbeat) + 1;

// The streams that a handled line asks to send at once; sent in the enum's order.
using RefreshSet = std::set<Stream>;

// Which streams the board wants. Named fields, so no two wishes can be swapped by position; the
// stream table names the field of each stream.
struct StreamState {
  bool sort_by_ram = false;
  bool hide_idle = true;
  bool stats = false;
  bool temps = false;
  bool time = false;
  bool process = false;
  bool sysinfo = false;
  bool weather = false;
  bool media = false;

  // Always true for a stream that the board cannot switch.
  bool wants(Stream stream) const;
};

// Pushed news that makes a stream due before its turn.
enum class News { none, process_snapshot, media_state, volume_change };

// One send of a row, as the session loop runs it.
class StreamTurn {
 public:
  virtual ~StreamTurn() = default;
  virtual DeviceSession& session() = 0;
  // True on the stream's own turn, false in answer to a board line.
  virtual bool periodic() const = 0;
  // Runs op; on the stream's own turn under the loop's stall watchdog with this name.
  virtual void timed(std::string_view name, const std::function<void()>& op) = 0;
};

// Sends one turn of a stream; the seconds until its next turn where they differ from the
// interval (or WITH_THE_HEARTBEAT).
using StreamSender = std::optional<double> (*)(StreamTurn& turn);

struct StreamRow {
  Stream stream;
  std::string_view name;  // in log and test texts
  // The board's switches; empty for a stream that is always on.
  std::string_view on_command;
  std::string_view off_command;
  bool StreamState::*wanted;  // null: always on
  double interval_seconds;    // NO_SCHEDULE: never woken by the clock
  News news;
  StreamSender send;
  // What switching the stream on switches on in the samplers (and off again).
  std::optional<SamplerFeed> sampler_feed;
  bool media_sampler;
};

// In the order of the periodic sends within a pass.
const std::array<StreamRow, STREAM_COUNT>& stream_table();
// The row's index in stream_table().
std::size_t stream_index(Stream stream);
const StreamRow& stream_row(Stream stream);

// What the streams switched on in the background sampler, switched off (after a session), in
// the reverse of the table's order. Media sampling keeps what the board last asked for.
void switch_off_sampler_feeds(SamplerRole& sampler);

}  // namespace pelorin
