#include <memory>
#include <optional>
#include <string>

#include "platform/linux/mpris_bus.h"
#include "platform/linux/mpris_thumbnail.h"
#include "platform/media_session.h"

namespace pelorin::platform {
namespace {

// One player as the current media session. Its state is read with one GetAll on the first
// request and then served from there, so a poll costs one round trip.
class MprisSession : public MediaSession {
 public:
  MprisSession(sd_bus* bus, std::string player) : _bus(bus), _player(std::move(player)) {}

  MediaProperties properties() override {
    const auto& s = _state();
    return MediaProperties{s.title, s.artist, mpris::thumbnail_for_url(s.art_url.value_or(""))};
  }

  TimelineProperties timeline() override {
    const auto& s = _state();
    return TimelineProperties{s.position_seconds, s.length_seconds};
  }

  PlaybackInfo playback_info() override { return PlaybackInfo{_state().playback_status, {}}; }

 private:
  const mpris::PlayerState& _state() {
    if (!_cached) {
      _cached = mpris::read_player(_bus, _player);
    }
    return *_cached;
  }

  sd_bus* _bus;  // owned by the manager, which outlives every poll
  std::string _player;
  std::optional<mpris::PlayerState> _cached;
};

class MprisManager : public MediaSessionManager {
 public:
  MprisManager() : _bus(mpris::open_session_bus()) {}

  std::shared_ptr<MediaSession> current_session() override {
    try {
      _current = mpris::choose_current_player(_bus.get(), _current);
    } catch (const MediaSessionError&) {
      // The bus itself went away (a restarted session bus): connect again once.
      _bus = mpris::open_session_bus();
      _current = mpris::choose_current_player(_bus.get(), _current);
    }
    if (!_current) {
      return nullptr;
    }
    return std::make_shared<MprisSession>(_bus.get(), *_current);
  }

 private:
  mpris::BusPtr _bus;
  std::optional<std::string> _current;
};

}  // namespace

std::unique_ptr<MediaSessionManager> request_media_session_manager() {
  return std::make_unique<MprisManager>();
}

std::optional<std::string> media_sessions_unsupported_reason() {
  // Players publish on the session bus; without one there is nothing to ask.
  try {
    mpris::open_session_bus();
  } catch (const MediaSessionError& exc) {
    return std::string(exc.what());
  }
  return std::nullopt;
}

std::string media_sessions_requirements() {
  return "Now-playing needs a D-Bus session bus and media players that publish MPRIS.";
}

}  // namespace pelorin::platform
