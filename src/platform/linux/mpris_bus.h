#pragma once

// MPRIS players on the D-Bus session bus, shared by the media sessions and the key presser.
// Each user opens its own bus connection: an sd-bus connection belongs to one thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/media_session.h"

struct sd_bus;

namespace pelorin::platform::mpris {

inline constexpr const char* PLAYER_PREFIX = "org.mpris.MediaPlayer2.";

// Texts from players (title, artist, art URL) are cut to this many bytes as they are read, at
// a UTF-8 character boundary: a player may send megabytes, and every poll would carry them.
inline constexpr std::size_t MAX_TEXT_BYTES = 4096;
// Except an art URL that holds the image itself, which may be as large as the image limit.
inline constexpr std::size_t MAX_DATA_URL_BYTES =
    MAX_TEXT_BYTES + 4 * ((THUMBNAIL_MAX_BYTES + 2) / 3);

struct BusCloser {
  void operator()(sd_bus* bus) const;
};
using BusPtr = std::unique_ptr<sd_bus, BusCloser>;

// Opens the session bus with a short method-call time-out, so a hung player cannot block the
// caller for long. Throws MediaSessionError.
BusPtr open_session_bus();

// Bus names of the MPRIS players present, in name order.
std::vector<std::string> list_players(sd_bus* bus);

// "Playing", "Paused", "Stopped", ...; throws MediaSessionError when the player cannot answer.
std::string playback_status(sd_bus* bus, const std::string& player);

// Chooses the player a user would call current: a playing one before a paused one before any
// other. Among equals the previous choice stays current, else the first by name. Players that
// do not answer are passed over. Absent when there is none.
std::optional<std::string> choose_current_player(sd_bus* bus,
                                                 const std::optional<std::string>& previous);

// What one GetAll of the player interface says.
struct PlayerState {
  std::string playback_status;
  std::optional<std::string> title;
  std::optional<std::string> artist;  // a list of artists joined by ", "
  std::optional<double> length_seconds;
  std::optional<double> position_seconds;
  std::optional<std::string> art_url;
};

PlayerState read_player(sd_bus* bus, const std::string& player);

// Calls a method of the player interface without arguments (PlayPause, Next, Previous).
void call_player(sd_bus* bus, const std::string& player, const char* method);

}  // namespace pelorin::platform::mpris
