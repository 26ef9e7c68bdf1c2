#include "listener/metrics/volume_controller.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>
#include <utility>

#include "common/trace.h"

namespace pelorin {

namespace {

class FactoryConnector : public platform::AudioConnector {
 public:
  explicit FactoryConnector(platform::AudioEndpointFactory acquire)
      : _acquire(std::move(acquire)) {}
  std::unique_ptr<platform::AudioEndpoint> acquire() override { return _acquire(); }

 private:
  platform::AudioEndpointFactory _acquire;
};

}  // namespace

VolumeController::VolumeController() : VolumeController(platform::make_audio_connector()) {}

VolumeController::VolumeController(platform::AudioEndpointFactory acquire)
    : VolumeController(std::make_shared<FactoryConnector>(std::move(acquire))) {}

VolumeController::VolumeController(std::shared_ptr<platform::AudioConnector> connector)
    : _connector(std::move(connector)) {}

platform::AudioEndpoint& VolumeController::_interface() {
  if (!_iface) {
    _pushing = false;
    _iface = _connector->acquire();
    if (!_iface) {
      throw platform::AudioError("no audio output device");
    }
    // Before the first read, so that no change falls between that read and the listener.
    if (_change_listener) {
      _pushing = _iface->set_change_listener(_change_listener);
    }
  }
  return *_iface;
}

void VolumeController::set_change_listener(std::function<void()> listener) {
  _change_listener = std::move(listener);
  _pushing = false;
  _told_of_connections = _connector->set_connect_listener(_change_listener) && _change_listener;
  if (_iface) {
    try {
      _pushing = _iface->set_change_listener(_change_listener) && _change_listener;
    } catch (const std::exception&) {
      _iface.reset();  // dead: the next call acquires afresh and installs the listener there
    }
  }
}

bool VolumeController::pushes_changes() {
  return _iface != nullptr ? _pushing : _told_of_connections;
}

template <typename Action, typename Result>
Result VolumeController::_call(Action action, Result fallback) {
  constexpr int ATTEMPTS = 2;
  for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
    try {
      Result result = action(_interface());
      if (_unavailable) {
        _unavailable = false;
        trace("Audio endpoint available again.");
      }
      return result;
    } catch (const std::exception& exc) {
      // A dead endpoint never recovers; the next attempt asks for the current default.
      _iface.reset();
      _pushing = false;
      // The session polls again and again: an outage is traced once, not at every poll.
      if (attempt == ATTEMPTS && !_unavailable) {
        _unavailable = true;
        trace(std::string("Audio endpoint unavailable: ") + exc.what());
      }
    }
  }
  return fallback;
}

int VolumeController::get_volume() {
  const double level =
      _call([](platform::AudioEndpoint& e) { return e.get_level(); }, std::nan(""));
  if (std::isnan(level)) {
    return NEUTRAL_VOLUME;
  }
  // nearbyint rounds half to even in the default rounding mode.
  return static_cast<int>(std::clamp(std::nearbyint(level * 100.0), 0.0, 100.0));
}

bool VolumeController::get_mute() {
  return _call([](platform::AudioEndpoint& e) { return e.get_mute(); }, false);
}

void VolumeController::set_volume(int percent) {
  const double level = std::clamp(percent, 0, 100) / 100.0;
  _call(
      [level](platform::AudioEndpoint& e) {
        e.set_level(level);
        return true;
      },
      false);
}

void VolumeController::set_mute(bool muted) {
  _call(
      [muted](platform::AudioEndpoint& e) {
        e.set_mute(muted);
        return true;
      },
      false);
}

}  // namespace pelorin
