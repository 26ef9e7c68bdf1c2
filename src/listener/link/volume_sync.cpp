/*
 * Keeps one remembered pair of volume and mute: fresh reads and board settings overwrite it, and
 * the two poll methods return a line only when their argument differs from it, storing the new
 * value first.
 */
#include "listener/link/volume_sync.h"

#include "listener/link/protocol.h"

namespace pelorin {

VolumeSync::VolumeSync(VolumeRole& volume)
    : _volume(volume), _volume_shown(volume.get_volume()), _mute_shown(volume.get_mute()) {}

std::vector<std::string> VolumeSync::greeting() const {
  return {protocol::volume_line(static_cast<int>(_volume_shown)), protocol::mute_line(_mute_shown)};
}

std::vector<std::string> VolumeSync::refresh() {
  // Both are read before either is stored, so a read that throws leaves the remembered pair as it
  // was.
  const int volume = _volume.get_volume();
  const bool muted = _volume.get_mute();
  _volume_shown = volume;
  _mute_shown = muted;
  return {protocol::volume_line(volume), protocol::mute_line(muted)};
}

std::optional<std::string> VolumeSync::volume_changed(int volume) {
  if (volume == _volume_shown) {
    return std::nullopt;
  }
  _volume_shown = volume;
  return protocol::volume_line(volume);
}

std::optional<std::string> VolumeSync::mute_changed(bool muted) {
  if (muted == _mute_shown) {
    return std::nullopt;
  }
  _mute_shown = muted;
  return protocol::mute_line(muted);
}

}  // namespace pelorin
