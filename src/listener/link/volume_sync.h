#pragma once

#include <optional>
#include <string>
#include <vector>

#include "listener/roles/session_roles.h"

namespace pelorin {

// The volume row's own state: what the board is taken to show of the PC's volume and mute, and
// the lines that keep it in step. Every line it gives is remembered as shown, so an answer to
// the board is never sent again by the next poll.
class VolumeSync {
 public:
  // Reads the volume and the mute state once.
  explicit VolumeSync(VolumeRole& volume);

  // The greeting: the two lines of what was read at construction.
  std::vector<std::string> greeting() const;
  // An answer to the board (REQ:INIT, REQ:VOL): both read now, both lines.
  std::vector<std::string> refresh();
  // A poll: the line of a volume that differs from what the board shows.
  std::optional<std::string> volume_changed(int volume);
  std::optional<std::string> mute_changed(bool muted);
  // The board set it itself: it shows that. The volume stays unclamped, so that CMD:VOL:150 is
  // corrected by the next poll.
  void board_set_volume(long long volume) { _volume_shown = volume; }
  void board_set_mute(bool muted) { _mute_shown = muted; }

  long long volume_shown() const { return _volume_shown; }
  bool mute_shown() const { return _mute_shown; }

 private:
  VolumeRole& _volume;
  long long _volume_shown = 0;
  bool _mute_shown = false;
};

}  // namespace pelorin
