#pragma once

// Now playing from the system media transport controls (the media session that players
// publish to Windows), through the hand-declared Runtime interfaces.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/media_players.h"
#include "platform/media_session.h"
#include "platform/windows/winrt_async.h"

namespace pelorin::platform::windows {

struct SmtcTimings {
  // Limit on each asynchronous Runtime call; the operation is cancelled when it is reached.
  double operation_timeout_seconds = 5.0;
};

// Tells a caller's callback of session events; handlers hold it, so an event that arrives
// after the manager is gone finds no callback. The callback must not block.
class SmtcChangeHub {
 public:
  void set(std::function<void()> callback);
  void notify();

 private:
  std::mutex _lock;
  std::function<void()> _callback;
};

// The session manager, requested on the calling thread, which it puts into the Runtime's
// multithreaded apartment first. Used on that thread only.
class SmtcMediaSessionManager : public MediaSessionManager {
 public:
  // Throws MediaSessionError when the manager cannot be activated or requested.
  explicit SmtcMediaSessionManager(SmtcTimings timings = {});
  ~SmtcMediaSessionManager() override;
  SmtcMediaSessionManager(const SmtcMediaSessionManager&) = delete;
  SmtcMediaSessionManager& operator=(const SmtcMediaSessionManager&) = delete;

  std::shared_ptr<MediaSession> current_session() override;
  bool set_change_callback(std::function<void()> callback) override;
  // Every session present, with its source application and playback status.
  std::vector<MediaPlayerStatus> players();

 private:
  void _follow(abi::IGlobalSystemMediaTransportControlsSession* session);
  void _unfollow();

  RuntimeApartment _apartment;  // first: undone after every Runtime object is released
  SmtcTimings _timings;
  RtPtr<abi::IGlobalSystemMediaTransportControlsSessionManager> _manager;
  std::shared_ptr<SmtcChangeHub> _hub = std::make_shared<SmtcChangeHub>();
  bool _callback_set = false;
  // The session whose events reach the hub, and its registrations.
  RtPtr<abi::IGlobalSystemMediaTransportControlsSession> _followed;
  IUnknown* _followed_identity = nullptr;  // compared only, owned through _followed
  std::optional<EventRegistrationToken> _properties_token;
  std::optional<EventRegistrationToken> _playback_token;
};

// Why now-playing cannot work here (the manager class cannot be activated), or nothing. Runs
// on a thread of its own, so the caller's apartment does not matter.
std::optional<std::string> smtc_unsupported_reason();

}  // namespace pelorin::platform::windows
