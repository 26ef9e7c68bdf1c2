#include "listener/media/media_sampler.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/background_job.h"
#include "common/exception_kind.h"
#include "common/line_printer.h"
#include "common/named_thread.h"
#include "common/text.h"
#include "common/trace.h"
#include "listener/roles/formatting.h"

namespace pelorin {
namespace {

constexpr int PLATFORM_STATUS_PLAYING = 4;
constexpr int PLATFORM_STATUS_PAUSED = 5;
// A reported position this far from where playing on would have taken it is a seek: news.
constexpr double POSITION_JUMP_SECONDS = 2.0;

// Gives 1 for playing, 2 for paused and 0 for the rest. The number counts only when the name is
// empty: "Stopped" with number 4 gives 0, an empty name with 4 gives 1.
int status_code(const platform::PlaybackInfo& info) {
  const std::string name = to_lower_ascii(info.status_name);
  if (name.find("playing") != std::string::npos) {
    return 1;
  }
  if (name.find("paused") != std::string::npos) {
    return 2;
  }
  if (!name.empty() || !info.status_number) {
    return 0;
  }
  if (*info.status_number == PLATFORM_STATUS_PLAYING) {
    return 1;
  }
  return *info.status_number == PLATFORM_STATUS_PAUSED ? 2 : 0;
}

// Players send what they like; the board gets 0 to a day, and 0 for what is not finite.
double track_seconds(std::optional<double> reported) {
  const double value = reported.value_or(0.0);
  if (!std::isfinite(value)) {
    return 0.0;
  }
  // -3 becomes 0 and 90000 becomes 86400. NaN had to go first, because clamp would let it through.
  return std::clamp(value, 0.0, MediaSampler::MAX_TRACK_SECONDS);
}

// What led to a failure, one indented line per nested cause, where a stack trace would go.
void print_causes(const std::exception& exc) {
  // Does nothing when exc carries no nested exception, which is what ends the recursion.
  try {
    std::rethrow_if_nested(exc);
  } catch (const std::exception& cause) {
    print_line("  caused by " + exception_text(cause));
    print_causes(cause);
  } catch (...) {
    print_line("  caused by an unknown failure");
  }
}

}  // namespace

// The two functions are stored uncalled; the requirements text is fetched right here.
MediaBackend platform_media_backend() {
  return MediaBackend{platform::request_media_session_manager,
                      platform::media_sessions_unsupported_reason,
                      platform::media_sessions_requirements()};
}

MediaSampler::MediaSampler() : MediaSampler(platform_media_backend()) {}

MediaSampler::MediaSampler(MediaBackend backend, std::shared_ptr<Clock> clock,
                           MediaSamplerTimings timings)
    : _backend(std::move(backend)), _clock(std::move(clock)), _timings(timings) {
  _position_stamp = _clock->now();
  std::optional<std::string> reason;
  try {
    // A backend without unsupported_reason counts as supported, one without request_manager does
    // not. The answer is settled here once and never asked again.
    if (!_backend.request_manager) {
      reason = "no media-session facility";
    } else if (_backend.unsupported_reason) {
      reason = _backend.unsupported_reason();
    }
  } catch (const std::exception& exc) {
    // A check that throws counts as a reason too, so construction still succeeds.
    reason = exc.what();
  }
  _available = !reason.has_value();
  if (!_available) {
    print_line("Now-playing unavailable (" + *reason + ").");
    print_line("  " + _backend.requirements);
    print_line("");
  }
}

MediaSampler::~MediaSampler() {
  MediaSampler::stop();
}

MediaState MediaSampler::get_state() {
  MediaState state;
  double stamp = 0.0;
  {
    std::lock_guard lock(_lock);
    state = MediaState{_status, _position, _duration, _title, _artist};
    stamp = _position_stamp;
  }
  // Extrapolates outside the lock, on the copy. Position 100 stamped 5 seconds ago in a track of
  // 103 gives 103; without a known duration the reported position stands still.
  if (state.status == 1 && state.duration_seconds > 0.0) {
    state.position_seconds =
        std::min(state.duration_seconds, state.position_seconds + (_clock->now() - stamp));
  }
  return state;
}

// Empty means there is nothing to judge: no support, or no poll finished yet. The age also grows
// while disabled or while polls fail, since only a completed poll stores _last_poll.
std::optional<double> MediaSampler::staleness() {
  if (!_available) {
    return std::nullopt;
  }
  if (!_alive.load()) {
    return DEAD_THREAD_STALENESS_SECONDS;
  }
  const double last = _last_poll.load();
  if (last == 0.0) {
    return std::nullopt;
  }
  return _clock->now() - last;
}

std::optional<std::string> MediaSampler::take_cover() {
  std::lock_guard lock(_lock);
  return std::exchange(_cover_b64, std::nullopt);
}

void MediaSampler::set_enabled(bool enabled) {
  bool wake = false;
  {
    std::lock_guard lock(_lock);
    // Only the step from off to on wakes the thread; repeating true must not cut short the wait
    // between polls.
    wake = enabled && !_enabled;
    _enabled = enabled;
  }
  if (wake) {
    _wake.set();
  }
}

bool MediaSampler::set_change_listener(std::function<void()> listener) {
  std::lock_guard lock(_lock);
  // A copy already taken by _tell_change can still call the old listener after this returns.
  _change_listener = std::move(listener);
  return true;
}

void MediaSampler::_tell_change() {
  std::function<void()> listener;
  {
    std::lock_guard lock(_lock);
    listener = _change_listener;
  }
  // Outside the lock: the listener may read the state at once.
  if (listener) {
    listener();
  }
}

void MediaSampler::start() {
  std::lock_guard lock(_thread_lock);
  // _stopping is never cleared, so a stopped sampler cannot be started again.
  if (_thread.joinable() || _stopping.is_set()) {
    return;
  }
  _thread = start_named_thread("media", [this] { _run(); });
}

void MediaSampler::stop() {
  // Must come before _wake is set: the loop clears _wake and then reads _stopping, so the other
  // order could lose the wake-up and leave the join hanging.
  _stopping.set();
  _wake.set();
  std::shared_ptr<CoverJob> job;
  {
    std::lock_guard lock(_lock);
    job = _cover_job;
  }
  if (job) {
    job->abandon();
  }
  std::lock_guard lock(_thread_lock);
  // A listener runs on the media thread and may call stop(); a thread cannot join itself.
  if (_thread.joinable() && _thread.get_id() != std::this_thread::get_id()) {
    _thread.join();
  }
}

void MediaSampler::_run() {
  if (!_available) {
    return;
  }
  // An exception leaving the thread function would end the whole process. The first manager
  // request is made outside the loop's own try, so its failure lands here and ends sampling.
  try {
    _poll_forever();
  } catch (const std::exception& exc) {
    print_line("[media] sampler thread stopped: " + exception_text(exc));
    print_causes(exc);
  } catch (...) {
    print_line("[media] sampler thread stopped: unknown failure");
  }
  _alive.store(false);
}

void MediaSampler::_poll_forever() {
  std::unique_ptr<platform::MediaSessionManager> manager = _request_manager();
  int empty_polls = 0;
  for (;;) {
    // Cleared before the flag is read, so enabling or stopping after this point ends the wait.
    _wake.clear();
    if (_stopping.is_set()) {
      break;
    }
    bool enabled = false;
    {
      std::lock_guard lock(_lock);
      enabled = _enabled;
    }
    if (!enabled) {
      _clock->wait(_wake, WAIT_FOREVER_SECONDS);
      continue;
    }
    try {
      const bool found = poll_once(*manager);
      _last_poll.store(_clock->now());
      empty_polls = found ? 0 : empty_polls + 1;
      if (empty_polls >= REACQUIRE_EMPTY_POLLS) {
        empty_polls = 0;
        trace("Re-acquiring media session manager");
        manager = _request_manager();  // a failed request keeps the old manager
      }
    } catch (const std::exception& exc) {
      trace(std::string("Media poll failed: ") + exc.what());
      std::lock_guard lock(_lock);
      _status = 0;
    }
    _clock->wait(_wake, _timings.poll_interval_seconds);
  }
}

std::unique_ptr<platform::MediaSessionManager> MediaSampler::_request_manager() {
  std::unique_ptr<platform::MediaSessionManager> manager = _backend.request_manager();
  // Where the platform tells of a new track or a pause, the poll comes at once; the session
  // loop hears of it from the poll, as with every other change.
  if (manager) {
    manager->set_change_callback([this] { _wake.set(); });
  }
  return manager;
}

bool MediaSampler::poll_once(platform::MediaSessionManager& manager) {
  const std::shared_ptr<platform::MediaSession> session = manager.current_session();
  if (!session) {
    bool was_playing = false;
    {
      std::lock_guard lock(_lock);
      // Tells the listener once when something was showing, not on every empty poll. Resetting the
      // key makes the same track count as new when it returns.
      was_playing = _status != 0 || !_title.empty() || !_artist.empty();
      _status = 0;
      _title.clear();
      _artist.clear();
      _track_key.reset();
    }
    if (was_playing) {
      _tell_change();
    }
    return false;
  }
  // The player is asked before _lock is taken, so a slow answer does not block get_state.
  const platform::MediaProperties props = session->properties();
  const platform::TimelineProperties timeline = session->timeline();
  const platform::PlaybackInfo info = session->playback_info();

  const int status = status_code(info);
  const std::string title = to_clean_ascii(props.title.value_or(""));
  const std::string artist = to_clean_ascii(props.artist.value_or(""));
  const double position = track_seconds(timeline.position_seconds);
  const double duration = track_seconds(timeline.end_time_seconds);

  bool track_changed = false;
  bool changed = false;
  {
    std::lock_guard lock(_lock);
    const std::string key = title + "|" + artist;
    // An empty _track_key differs from every string, so the first session found counts as a new
    // track.
    track_changed = _track_key != key;
    const bool status_changed = status != _status;
    double expected = _position;
    if (_status == 1 && _duration > 0.0) {
      expected = std::min(_duration, _position + (_clock->now() - _position_stamp));
    }
    changed =
        track_changed || status_changed || std::abs(position - expected) > POSITION_JUMP_SECONDS;
    // Players republish the position only on seek, play and pause; in between it is
    // extrapolated from the last report.
    if (_reported_position != position || track_changed || status_changed) {
      // A repeated report of 30 keeps its old stamp; stamping it anew would throw the snapshot
      // back to 30 at each poll.
      _reported_position = position;
      _position = position;
      _position_stamp = _clock->now();
    }
    _status = status;
    _title = title;
    _artist = artist;
    _duration = duration;
    _track_key = key;
  }
  // Must follow the release of _lock, which _tell_change takes itself.
  if (changed) {
    _tell_change();
  }
  // Comes last because it can block for the whole cover time-out, and the new title should be out
  // by then. The key is already stored, so a failed fetch is not repeated at the next poll.
  if (track_changed && !title.empty()) {
    _fetch_cover(props);
  }
  return true;
}

MediaSampler::FetchedCover MediaSampler::fetch_cover(platform::Thumbnail& thumbnail,
                                                     const std::atomic<bool>& abandoned) {
  std::unique_ptr<platform::ImageSource> source = thumbnail.open_source(abandoned);
  if (!source) {
    return FetchedCover{thumbnail.read(abandoned), nullptr};
  }
  std::uint8_t first = 0;
  if (source->read(std::span(&first, 1)) == 0) {
    return {};  // empty, as an empty read
  }
  source->rewind();
  return FetchedCover{{}, std::move(source)};
}

void MediaSampler::_fetch_cover(const platform::MediaProperties& props) {
  if (!props.thumbnail) {
    _store_cover(std::nullopt);  // the new track has no art: drop the old one
    return;
  }
  // The read (of a local file: its opening; the decode then reads it here, as it needs the
  // bytes) runs on its own short-lived thread, which owns the slot and the thumbnail, so a read
  // that outlives its time-out (or the sampler) harms nothing.
  std::shared_ptr<CoverJob> job;
  try {
    job = start_background_job("media-cover",
                               [thumbnail = props.thumbnail](const std::atomic<bool>& abandoned) {
                                 return fetch_cover(*thumbnail, abandoned);
                               });
  } catch (const std::exception& exc) {
    print_line("[media] album art fetch failed: " + exception_text(exc));
    return;
  }
  if (!_wait_for_cover(job)) {
    if (!_stopping.is_set()) {
      print_line("[media] album art fetch timed out; keeping previous cover");
    }
    return;
  }
  std::string encoded;
  try {
    // The source reads through the job's cancel flag, which the job keeps while it is held.
    FetchedCover fetched = job->take();
    if (fetched.source) {
      encoded = pelorin::encode_cover(*fetched.source);
    } else if (fetched.bytes.empty()) {
      return;  // an empty stream changes nothing
    } else {
      encoded = encode_cover(fetched.bytes);
    }
  } catch (const std::exception& exc) {
    print_line("[media] cover decode failed: " + exception_text(exc));
    return;
  }
  _store_cover(std::move(encoded));
}

bool MediaSampler::_wait_for_cover(const std::shared_ptr<CoverJob>& job) {
  {
    std::lock_guard lock(_lock);
    // Registered before _stopping is read, while stop() sets the flag before looking for a job, so
    // at least one side sees the other and abandons the read.
    _cover_job = job;
  }
  if (_stopping.is_set()) {
    // stop() may have looked for a job before this one was registered.
    job->abandon();
  }
  const bool done = job->wait_for(_timings.cover_timeout_seconds);
  if (!done) {
    job->abandon();  // the reading thread stops instead of filling memory for nobody
  }
  std::lock_guard lock(_lock);
  _cover_job.reset();
  return done;
}

void MediaSampler::_store_cover(std::optional<std::string> cover) {
  // Clearing the slot is silent, as take_cover would have nothing to hand over.
  const bool news = cover.has_value();
  {
    std::lock_guard lock(_lock);
    _cover_b64 = std::move(cover);
  }
  if (news) {
    _tell_change();
  }
}

}  // namespace pelorin
