#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/event.h"
#include "common/one_shot.h"
#include "listener/media/cover_encoder.h"
#include "listener/roles/media_state.h"
#include "listener/roles/session_roles.h"
#include "platform/media_session.h"

namespace pelorin {

// Waits of the media thread; tests with a real player shorten them.
struct MediaSamplerTimings {
  double poll_interval_seconds = 1.0;
  double cover_timeout_seconds = 6.0;
};

// How the sampler reaches the platform's media sessions; tests hand in fakes.
struct MediaBackend {
  std::function<std::unique_ptr<platform::MediaSessionManager>()> request_manager;
  // Empty when now-playing can work; otherwise why not.
  std::function<std::optional<std::string>()> unsupported_reason;
  std::string requirements;
};

MediaBackend platform_media_backend();

// Now playing: polls the current media session on its own thread (named "media") while the
// board shows the multimedia screen, and hands the session a snapshot and, once per track, the
// encoded album art. While disabled the thread sleeps until it is enabled or stopped. Nothing
// here fails towards the session.
class MediaSampler : public MediaRole {
 public:
  static constexpr double POLL_INTERVAL_SECONDS = 1.0;
  static constexpr int REACQUIRE_EMPTY_POLLS = 10;
  static constexpr double COVER_TIMEOUT_SECONDS = 6.0;
  static constexpr double DEAD_THREAD_STALENESS_SECONDS = 1000000000.0;
  // Longest position or length passed on; longer reports are clamped to it.
  static constexpr double MAX_TRACK_SECONDS = 24.0 * 3600.0;

  // The real platform backend and clock.
  MediaSampler();
  explicit MediaSampler(MediaBackend backend, std::shared_ptr<Clock> clock = steady_clock(),
                        MediaSamplerTimings timings = {});
  ~MediaSampler() override;
  MediaSampler(const MediaSampler&) = delete;
  MediaSampler& operator=(const MediaSampler&) = delete;

  bool available() const override { return _available; }
  MediaState get_state() override;
  std::optional<double> staleness() override;
  std::optional<std::string> take_cover() override;
  void set_enabled(bool enabled) override;
  bool set_change_listener(std::function<void()> listener) override;

  // Starts the "media" thread (once). Without support it ends at once.
  void start();
  // Asks the thread to end and joins it; it ends after the current wait or poll.
  void stop() override;

  // One poll with the given manager, on the calling thread; true when a current media session
  // was found. The media thread's step; public so that tests can drive it.
  bool poll_once(platform::MediaSessionManager& manager);

  static std::string encode_cover(std::span<const std::uint8_t> raw) {
    return pelorin::encode_cover(raw);
  }

 private:
  // What the album-art job delivers: the bytes to encode, or, for art that can be read piece by
  // piece (a local file, so that it is never held whole), the opened source to encode from.
  struct FetchedCover {
    std::vector<std::uint8_t> bytes;
    std::unique_ptr<platform::ImageSource> source;
  };
  // The album-art read in progress.
  using CoverJob = OneShot<FetchedCover>;

  // Runs on the job's thread.
  static FetchedCover fetch_cover(platform::Thumbnail& thumbnail,
                                  const std::atomic<bool>& abandoned);
  void _run();
  void _poll_forever();
  std::unique_ptr<platform::MediaSessionManager> _request_manager();
  void _fetch_cover(const platform::MediaProperties& props);
  void _store_cover(std::optional<std::string> cover);
  void _tell_change();
  bool _wait_for_cover(const std::shared_ptr<CoverJob>& job);

  MediaBackend _backend;
  std::shared_ptr<Clock> _clock;
  MediaSamplerTimings _timings;
  bool _available = false;

  std::mutex _lock;
  bool _enabled = false;
  int _status = 0;
  std::string _title;
  std::string _artist;
  double _position = 0.0;
  double _position_stamp = 0.0;
  std::optional<double> _reported_position;
  double _duration = 0.0;
  std::optional<std::string> _track_key;
  std::optional<std::string> _cover_b64;
  std::shared_ptr<CoverJob> _cover_job;  // the fetch in progress, so stop() can cut its wait
  std::function<void()> _change_listener;

  std::atomic<double> _last_poll{0.0};
  std::atomic<bool> _alive{true};
  Event _stopping;
  Event _wake;  // set by stop() and by enabling, to end the thread's wait
  std::mutex _thread_lock;
  std::thread _thread;
};

}  // namespace pelorin
