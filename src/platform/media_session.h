#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/image_decoder.h"

namespace pelorin::platform {

// The media-session facility is missing or a call on it failed.
class MediaSessionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Largest album art taken from any source; a larger one is refused rather than read.
inline constexpr std::size_t THUMBNAIL_MAX_BYTES = std::size_t{16} * 1024 * 1024;

// The album art of a track, not yet read. It holds no reference to the session it came from,
// so it may be read on any thread, also after the session is gone.
class Thumbnail {
 public:
  virtual ~Thumbnail() = default;
  // The complete image bytes; empty when the source is empty. Throws on a source that cannot
  // be opened or read, or that holds more than THUMBNAIL_MAX_BYTES. Once `cancelled` is true
  // the read gives up (throws) soon, so that an abandoned read frees its thread and memory.
  virtual std::vector<std::uint8_t> read(const std::atomic<bool>& cancelled) = 0;
  // A read that nobody cancels.
  std::vector<std::uint8_t> read() {
    const std::atomic<bool> never{false};
    return read(never);
  }
  // The same bytes as a source read piece by piece, for sources that need not be held whole
  // (a local file), with the same checks and errors as read(); absent where read() is the only
  // way. `cancelled` must outlive the source.
  virtual std::unique_ptr<ImageSource> open_source(const std::atomic<bool>& /*cancelled*/) {
    return nullptr;
  }
  // Where the bytes come from, for messages.
  virtual std::string describe() const = 0;
};

struct MediaProperties {
  std::optional<std::string> title;      // UTF-8
  std::optional<std::string> artist;     // UTF-8; several artists joined by ", "
  std::shared_ptr<Thumbnail> thumbnail;  // absent when the track has no art
};

struct TimelineProperties {
  std::optional<double> position_seconds;
  std::optional<double> end_time_seconds;
};

// The player's status word ("Playing", "Paused", "Stopped", ...), and a number where the
// facility has one (the Windows enumeration: 4 playing, 5 paused).
struct PlaybackInfo {
  std::string status_name;
  std::optional<int> status_number;
};

// The current media session. Reads may throw MediaSessionError (for instance when the player
// has just gone away). Used on the thread that obtained it.
class MediaSession {
 public:
  virtual ~MediaSession() = default;
  virtual MediaProperties properties() = 0;
  virtual TimelineProperties timeline() = 0;
  virtual PlaybackInfo playback_info() = 0;
};

// The source of media sessions. Used on one thread.
class MediaSessionManager {
 public:
  virtual ~MediaSessionManager() = default;
  // The session a user would call current (a playing one before a paused one before others),
  // or absent when no player is present.
  virtual std::shared_ptr<MediaSession> current_session() = 0;
  // Asks to be told, on any thread, when the current session's track or playback changes, so
  // that the caller polls at once instead of at its next round; an empty callback stops it.
  // False where the facility tells nothing (the caller's poll then sees every change). The
  // callback may be called until this object is destroyed, never after; it must only wake a
  // thread, never block.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): overrides keep it, this drops it
  virtual bool set_change_callback(std::function<void()> callback) {
    (void)callback;
    return false;
  }
};

// Throws MediaSessionError when the facility is not reachable.
std::unique_ptr<MediaSessionManager> request_media_session_manager();

// Empty when now-playing can work on this system; otherwise why not.
std::optional<std::string> media_sessions_unsupported_reason();

// What now-playing needs on this system, for the message shown when it is missing.
std::string media_sessions_requirements();

}  // namespace pelorin::platform
