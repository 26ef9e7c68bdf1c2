#pragma once

#include <memory>
#include <stdexcept>
#include <string>

namespace pelorin::platform {

// A media key could not be delivered (no player, unknown key, the player refused).
class KeyPressError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Presses a named media key once: "playpause", "nexttrack" or "prevtrack". Used from one
// thread at a time; throws KeyPressError.
class KeyPresser {
 public:
  virtual ~KeyPresser() = default;
  virtual void press(const std::string& key) = 0;
};

std::unique_ptr<KeyPresser> make_key_presser();

}  // namespace pelorin::platform
