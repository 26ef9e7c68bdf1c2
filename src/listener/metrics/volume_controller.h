#pragma once

#include <functional>
#include <memory>

#include "listener/roles/session_roles.h"
#include "platform/audio_endpoint.h"

namespace pelorin {

// Master volume and mute of the default output. The endpoint is acquired on first use, cached,
// and acquired afresh only after a call on it failed; that is also how a new default device or a
// restarted audio server is picked up. No failure leaves this object: reads fall back to 50 and
// false, writes are dropped. While there is no endpoint, the connector tells the change
// listener when one can be had, so the session need not poll for the audio system's coming.
// Used on the session thread only.
class VolumeController : public VolumeRole {
 public:
  static constexpr int NEUTRAL_VOLUME = 50;

  // The real default audio endpoint.
  VolumeController();
  // A factory that cannot tell of connections: the session polls while it fails.
  explicit VolumeController(platform::AudioEndpointFactory acquire);
  explicit VolumeController(std::shared_ptr<platform::AudioConnector> connector);

  int get_volume() override;
  bool get_mute() override;
  void set_volume(int percent) override;
  void set_mute(bool muted) override;
  void set_change_listener(std::function<void()> listener) override;
  bool pushes_changes() override;

 private:
  platform::AudioEndpoint& _interface();
  template <typename Action, typename Result>
  Result _call(Action action, Result fallback);

  std::shared_ptr<platform::AudioConnector> _connector;
  std::unique_ptr<platform::AudioEndpoint> _iface;
  bool _unavailable = false;  // the last call fell back; traced when this changes
  std::function<void()> _change_listener;
  bool _pushing = false;              // the cached endpoint tells _change_listener of changes
  bool _told_of_connections = false;  // the connector tells _change_listener of a connection
};

}  // namespace pelorin
