/*
 * Passes key names on to one presser, handed in or made by the first press; if making it throws,
 * the next press tries again.
 */
#include "listener/media/media_keys.h"

#include <utility>

namespace pelorin {

MediaKeys::MediaKeys() = default;

MediaKeys::MediaKeys(std::unique_ptr<platform::KeyPresser> presser)
    : _presser(std::move(presser)) {}

void MediaKeys::press(const std::string& key) {
  if (!_presser) {
    _presser = platform::make_key_presser();
  }
  _presser->press(key);
}

std::shared_ptr<KeyboardRole> make_media_keys() {
  return std::make_shared<MediaKeys>();
}

}  // namespace pelorin
