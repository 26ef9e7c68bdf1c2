#pragma once

#include <string>

namespace pelorin {

// The now-playing values the session sends: status 0 nothing, 1 playing, 2 paused.
struct MediaState {
  int status = 0;
  double position_seconds = 0.0;
  double duration_seconds = 0.0;
  std::string title;   // ASCII
  std::string artist;  // ASCII

  bool operator==(const MediaState&) const = default;
};

}  // namespace pelorin
