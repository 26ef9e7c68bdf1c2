#pragma once

#include <string>
#include <vector>

namespace pelorin::platform {

// One media player as the media-session facility lists it.
struct MediaPlayerStatus {
  std::string name;    // "org.mpris.MediaPlayer2.vlc"
  std::string status;  // "Playing", "Paused", "Stopped", or why it did not answer
  bool answered = true;
};

// Every media player present, in name order, with its playback status; each player is asked
// with a short time-out. Throws MediaSessionError when the players cannot be listed at all (no
// session bus, or no such facility on this system).
std::vector<MediaPlayerStatus> list_media_players();

}  // namespace pelorin::platform
