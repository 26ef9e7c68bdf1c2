#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace pelorin::platform {

// The audio system cannot be reached, has no output device, or a call on an endpoint failed.
class AudioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the audio system tells about itself and its output, for reports; empty where it cannot
// tell.
struct AudioOutputInfo {
  std::string server_name;  // "pulseaudio", "PulseAudio (on PipeWire 1.0.5)", ...
  std::string server_version;
  std::string device_name;  // the sink or device id
  std::string device_description;
};

// The master volume and mute of one output device. Any call may throw AudioError, after which
// the endpoint is dead for good: acquire a new one.
class AudioEndpoint {
 public:
  virtual ~AudioEndpoint() = default;
  // Master level as a scalar, 1.0 being full (unamplified) volume; may exceed 1.0 where the
  // audio system allows amplification.
  virtual double get_level() = 0;
  virtual void set_level(double level) = 0;
  virtual bool get_mute() = 0;
  virtual void set_mute(bool muted) = 0;
  // Waits at most briefly for the server's answer; never throws for a missing description.
  virtual AudioOutputInfo describe() { return {}; }
  // Called on the audio system's own thread when the volume or mute may have changed, and once
  // when the endpoint is lost; an empty function removes it. False where the endpoint cannot
  // tell of changes: its user must then poll.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): overrides keep it, this drops it
  virtual bool set_change_listener(std::function<void()> listener) {
    (void)listener;
    return false;
  }
};

// Acquires the current default output device. Expensive (it talks to the audio server);
// throws AudioError.
std::unique_ptr<AudioEndpoint> acquire_default_audio_endpoint();

using AudioEndpointFactory = std::function<std::unique_ptr<AudioEndpoint>()>;

// Acquires endpoints as a factory does, and can tell its user when a connection was made, so
// that a user without an endpoint need not poll for the audio system's coming.
class AudioConnector {
 public:
  virtual ~AudioConnector() = default;
  // Throws AudioError, at once, while there is no connection.
  virtual std::unique_ptr<AudioEndpoint> acquire() = 0;
  // Called on the connector's own thread each time it has made a connection that acquire()
  // now returns; an empty function removes it. False where the connector cannot tell: its user
  // must then poll.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): overrides keep it, this drops it
  virtual bool set_connect_listener(std::function<void()> listener) {
    (void)listener;
    return false;
  }
};

// The connector for a long-lived user that calls it from a thread that must not wait (as
// make_audio_endpoint_factory() below).
std::shared_ptr<AudioConnector> make_audio_connector();

// The factory for a long-lived user that calls it from a thread that must not wait: where the
// audio system can hang, it connects and reconnects in the background, and a call fails at once
// (AudioError) while there is no connection. Copies share one connection.
AudioEndpointFactory make_audio_endpoint_factory();

}  // namespace pelorin::platform
