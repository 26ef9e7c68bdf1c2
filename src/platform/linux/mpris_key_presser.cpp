#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/key_presser.h"
#include "platform/linux/mpris_bus.h"
#include "platform/media_session.h"

namespace pelorin::platform {
namespace {

const std::map<std::string, const char*>& methods() {
  static const std::map<std::string, const char*> TABLE{
      {"playpause", "PlayPause"}, {"nexttrack", "Next"}, {"prevtrack", "Previous"}};
  return TABLE;
}

// Media keys as MPRIS calls on the current player: works on X11 and Wayland alike and needs no
// input-device rights.
class MprisKeyPresser : public KeyPresser {
 public:
  void press(const std::string& key) override {
    const auto method = methods().find(key);
    if (method == methods().end()) {
      throw KeyPressError("Unknown media key: " + key);
    }
    try {
      _press(method->second);
    } catch (const MediaSessionError& exc) {
      _bus.reset();  // the next press starts from a fresh connection
      throw KeyPressError(std::string("Media key ") + key + " failed: " + exc.what());
    }
  }

 private:
  void _press(const char* method) {
    if (!_bus) {
      _bus = mpris::open_session_bus();
    }
    _current = mpris::choose_current_player(_bus.get(), _current);
    if (!_current) {
      throw MediaSessionError("no media player is running");
    }
    mpris::call_player(_bus.get(), *_current, method);
  }

  mpris::BusPtr _bus;
  std::optional<std::string> _current;
};

}  // namespace

std::unique_ptr<KeyPresser> make_key_presser() {
  return std::make_unique<MprisKeyPresser>();
}

}  // namespace pelorin::platform
