#pragma once

#include <memory>
#include <string>

#include "listener/roles/session_roles.h"
#include "platform/key_presser.h"

namespace pelorin {

// The session's media keys over the platform key presser. The presser is made on the first
// press, so building this costs nothing on a system without media players.
class MediaKeys : public KeyboardRole {
 public:
  MediaKeys();
  explicit MediaKeys(std::unique_ptr<platform::KeyPresser> presser);
  void press(const std::string& key) override;

 private:
  std::unique_ptr<platform::KeyPresser> _presser;
};

std::shared_ptr<KeyboardRole> make_media_keys();

}  // namespace pelorin
