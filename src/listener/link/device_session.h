#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "listener/link/session_deps.h"
#include "listener/link/session_worker.h"
#include "listener/link/streams.h"
#include "listener/link/volume_sync.h"
#include "platform/serial_port.h"

namespace pelorin {

inline constexpr double MEDIA_STALE_SECONDS = 15.0;
// The same website or mail launch asked for again within this long is done once.
inline constexpr double LAUNCH_REPEAT_SECONDS = 2.0;

// SessionDeps lacks one of its required collaborators.
class MissingDependencyError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A board line that asks for something impossible (a volume that is no number).
class CommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Stands in for the media sampler when there is none: nothing plays, ever.
class NullMediaSampler : public MediaRole {
 public:
  bool available() const override { return false; }
  MediaState get_state() override { return {}; }
  std::optional<double> staleness() override { return std::nullopt; }
  std::optional<std::string> take_cover() override { return std::nullopt; }
  void set_enabled(bool) override {}
  void stop() override {}
  // Nothing ever changes here, so nothing is told.
  bool set_change_listener(std::function<void()>) override { return false; }
};

// One connected board: the stream wishes, the senders of every host line and the dispatcher
// of board lines. Runs on the session loop's thread only.
class DeviceSession {
 public:
  DeviceSession(platform::SerialPort& ser, const SessionDeps& deps);
  // Waits for the launch or key press still running, and for queued ones for a short while.
  ~DeviceSession();
  DeviceSession(DeviceSession&&) = default;

  // Writes one line and its "\n". A text that holds a CR or LF of its own would reach the board
  // as more than one line: it is refused, logged, and false is returned.
  bool write_line(std::string_view text);

  void send_stats();
  void send_temps();
  void send_time();
  void send_volume(int volume);
  void send_mute(bool muted);
  void request_version();
  void send_hello();
  void send_heartbeat();
  void send_system_info();
  // False (nothing written) while no forecast line is at hand.
  bool send_weather();
  void send_process_list();
  void send_media();
  void send_media_cover(const std::string& encoded);
  // Acts on one board line; what it asks to send at once. A failure leaves nothing to send.
  RefreshSet handle_command(const std::string& line);

  // The volume row: the greeting's two lines, and the poll's lines of what changed on the PC.
  void send_volume_greeting();
  void sync_volume(int volume);
  void sync_mute(bool muted);
  // The process row: the snapshot version last sent, and the one last seen in a pass.
  struct SnapshotVersions {
    std::optional<std::uint64_t> sent;
    std::uint64_t seen = 0;
  };
  SnapshotVersions& process_versions() { return _process_versions; }

  StreamState& state() { return _state; }
  const StreamState& state() const { return _state; }
  platform::SerialPort& ser() { return _ser; }
  SamplerRole& sampler() { return *_sampler; }
  MediaRole& media() { return *_media; }
  VolumeRole& volume() { return *_volume; }
  CommandQueue* command_queue() { return _command_queue.get(); }
  const std::optional<std::string>& client_version() const { return _client_version; }
  // Waits until the launches and key presses asked for so far have run.
  void wait_for_actions();

  // What the board is taken to show. The volume keeps a board value unclamped, so that
  // CMD:VOL:150 is corrected by the next poll.
  long long last_sent_volume() const { return _volume_sync.volume_shown(); }
  bool last_sent_mute() const { return _volume_sync.mute_shown(); }

 private:
  struct MediaDescriptor {
    int status = 0;
    long long duration = 0;
    std::string title;
    std::string artist;
    bool operator==(const MediaDescriptor&) const = default;
  };
  struct MediaSignature {
    int status = 0;
    std::string title;
    std::string artist;
    bool operator==(const MediaSignature&) const = default;
  };

  void _write(std::string_view text);
  void _writeln(std::string_view text);
  void _writeln_all(const std::vector<std::string>& lines);
  // The board's REQ:INIT: it has (re)started and wants the greeting's lines again. The place for
  // anything else a restarted board must be given.
  void _answer_init();
  // REQ:VOL, and the volume part of REQ:INIT: the volume row sends and remembers both.
  void _refresh_volume();
  // A stream's CMD:..._STREAM:ON or OFF, as its row says.
  void _switch_stream(const StreamRow& row, bool on);
  void _warn_if_stale(std::optional<double> staleness);
  void _log_media_change(const MediaState& state);
  void _launch(const std::string& line, const std::string& target,
               const std::string& failure_message);
  void _press(const std::string& line, const std::string& key);
  void _emit(DeviceEventKind kind, const DeviceEventValue& value);
  void _handle_volume(std::string_view line);
  void _handle_version(std::string_view rest);
  void _handle_int_event(DeviceEventKind kind, std::optional<std::string_view> field, bool as_flag);

  platform::SerialPort& _ser;
  std::shared_ptr<KeyboardRole> _keyboard;
  std::shared_ptr<VolumeRole> _volume;
  std::shared_ptr<ResourcesRole> _resources;
  std::shared_ptr<SamplerRole> _sampler;
  std::shared_ptr<SystemInfoRole> _system_info;
  std::shared_ptr<WeatherRole> _weather;
  std::shared_ptr<MediaRole> _media;
  ClientVersionCallback _client_version_cb;
  std::shared_ptr<CommandQueue> _command_queue;
  EventCallback _event_callback;
  std::function<void()> _board_init_callback;
  std::shared_ptr<platform::Shell> _shell;

  StreamState _state;
  RefreshSet _refresh;  // filled by the line being handled
  std::optional<MediaDescriptor> _last_media_sent;
  std::optional<std::string> _client_version;
  VolumeSync _volume_sync;
  SnapshotVersions _process_versions;
  bool _warned_stale = false;
  std::optional<MediaSignature> _last_media_signature;
  std::optional<std::string> _last_refused;
  std::shared_ptr<Clock> _clock;
  // Per launch target: when it was last asked for, and whether a repeat was told since.
  struct LaunchAsked {
    double at = 0.0;
    bool repeat_told = false;
  };
  std::map<std::string, LaunchAsked> _launches_asked;
  std::unique_ptr<SessionWorker> _worker = std::make_unique<SessionWorker>();
};

}  // namespace pelorin
