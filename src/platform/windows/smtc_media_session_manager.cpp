/*
 * Reads the media sessions that players publish to Windows and turns them into the program's own
 * types. The manager is requested with a blocking wait, then hands out session objects that query
 * the system anew on each call. Events carry no data along this path: a handler only wakes the
 * shared hub, whose callback prompts the owner to ask again. Raw out-pointers go into RtPtr
 * holders as soon as the calls that filled them have been checked. Events are registered on one
 * session at a time, and current_session() moves the registrations when another session becomes
 * current.
 */
#include "platform/windows/smtc_media_session_manager.h"

#include <roapi.h>

#include <atomic>
#include <thread>
#include <utility>

#include "common/trace.h"

namespace pelorin::platform::windows {
namespace {

using abi::IGlobalSystemMediaTransportControlsSession;
using abi::IGlobalSystemMediaTransportControlsSessionManager;
using abi::IGlobalSystemMediaTransportControlsSessionManagerStatics;
using abi::IGlobalSystemMediaTransportControlsSessionMediaProperties;
using abi::IGlobalSystemMediaTransportControlsSessionPlaybackInfo;
using abi::IGlobalSystemMediaTransportControlsSessionTimelineProperties;

// T must be the interface that iid names: the factory comes back as a void pointer and is cast
// without a further check.
template <typename T>
RtPtr<T> activation_factory(const wchar_t* class_name, const GUID& iid, const char* what) {
  RtString name(class_name);
  void* raw = nullptr;
  check_runtime(what, RoGetActivationFactory(name.get(), iid, &raw));
  return RtPtr<T>(static_cast<T*>(raw));
}

// Gets the statics interface first, since RequestAsync lives there, then blocks for at most the
// timeout, in seconds. A completed request that yields null is an error too, so callers may use
// the result without a null test.
RtPtr<IGlobalSystemMediaTransportControlsSessionManager> request_manager(double timeout) {
  auto statics = activation_factory<IGlobalSystemMediaTransportControlsSessionManagerStatics>(
      abi::SESSION_MANAGER_CLASS, abi::IID_MANAGER_STATICS,
      "the media transport controls cannot be activated");
  abi::IAsyncOperation<IGlobalSystemMediaTransportControlsSessionManager*>* raw = nullptr;
  check_runtime("RequestAsync", statics->RequestAsync(&raw));
  RtPtr<IGlobalSystemMediaTransportControlsSessionManager> manager(await_operation(
      RtPtr<abi::IAsyncOperation<IGlobalSystemMediaTransportControlsSessionManager*>>(raw),
      abi::ASYNC_MANAGER_DONE, "RequestAsync", timeout));
  if (!manager) {
    throw MediaSessionError("RequestAsync gave no session manager");
  }
  return manager;
}

// An empty string and a text the player never set both become nullopt.
std::optional<std::string> optional_text(const RtString& text) {
  std::string value = text.utf8();
  if (value.empty()) {
    return std::nullopt;
  }
  return value;
}

// Zero counts as not known, so a position exactly at the start is also reported as nullopt. A
// Runtime TimeSpan counts 100-nanosecond ticks: 1,815,000,000 becomes 181.5. The cast comes before
// the division to keep the fraction.
std::optional<double> seconds(abi::TimeSpan ticks) {
  if (ticks == 0) {
    return std::nullopt;
  }
  return static_cast<double>(ticks) / abi::TICKS_PER_SECOND;
}

std::string status_name(abi::PlaybackStatus status) {
  switch (status) {
    case abi::PlaybackStatus::Closed:
      return "Closed";
    case abi::PlaybackStatus::Opened:
      return "Opened";
    case abi::PlaybackStatus::Changing:
      return "Changing";
    case abi::PlaybackStatus::Stopped:
      return "Stopped";
    case abi::PlaybackStatus::Playing:
      return "Playing";
    case abi::PlaybackStatus::Paused:
      return "Paused";
  }
  // Reached when the system reports a number outside the cases above; read_playback() still passes
  // that number on beside the empty name.
  return "";
}

// Serves both a session's playback_info() and the players() report. A null info object is an error
// here, whereas timeline() takes a null answer as an empty timeline.
PlaybackInfo read_playback(IGlobalSystemMediaTransportControlsSession& session) {
  IGlobalSystemMediaTransportControlsSessionPlaybackInfo* raw = nullptr;
  check_runtime("GetPlaybackInfo", session.GetPlaybackInfo(&raw));
  if (raw == nullptr) {
    throw MediaSessionError("GetPlaybackInfo gave nothing");
  }
  RtPtr<IGlobalSystemMediaTransportControlsSessionPlaybackInfo> info(raw);
  abi::PlaybackStatus status = abi::PlaybackStatus::Closed;
  check_runtime("PlaybackStatus", info->get_PlaybackStatus(&status));
  return PlaybackInfo{status_name(status), static_cast<int>(status)};
}

// The album art: opened and read on whichever thread reads it, in that thread's own
// multithreaded apartment, where the reference obtained on the media thread is valid too.
class SmtcThumbnail : public Thumbnail {
 public:
  SmtcThumbnail(RtPtr<abi::IRandomAccessStreamReference> reference, SmtcTimings timings)
      : _reference(std::move(reference)), _timings(timings) {}

  // Works once: the first call takes the reference out of the object, and later calls throw even
  // if that first read failed or was cancelled.
  std::vector<std::uint8_t> read(const std::atomic<bool>& cancelled) override {
    // Declared before the local reference, because locals are destroyed in reverse order and the
    // reference must be released before the apartment ends.
    RuntimeApartment apartment;
    RtPtr<abi::IRandomAccessStreamReference> reference;
    {
      // The lock covers only the move, not the slow read. Of two threads calling at once, one gets
      // the reference and the other finds it null and throws.
      std::lock_guard lock(_lock);
      reference = std::move(_reference);  // released on this thread, inside its apartment
    }
    if (!reference) {
      throw MediaSessionError("the thumbnail was read already");
    }
    return read_stream(*reference, cancelled);
  }

  std::string describe() const override { return "the media session's thumbnail"; }

 private:
  // Opens the stream, checks its size, then loads it through a DataReader and copies the bytes
  // out. The open and the load each get the full timeout, so with 5 seconds the two waits can take
  // about 10 together. Both waits also watch the cancelled flag.
  std::vector<std::uint8_t> read_stream(abi::IRandomAccessStreamReference& reference,
                                        const std::atomic<bool>& cancelled) {
    const double timeout = _timings.operation_timeout_seconds;
    abi::IAsyncOperation<abi::IRandomAccessStreamWithContentType*>* open = nullptr;
    check_runtime("OpenReadAsync", reference.OpenReadAsync(&open));
    RtPtr<abi::IRandomAccessStreamWithContentType> stream(
        await_operation(RtPtr<abi::IAsyncOperation<abi::IRandomAccessStreamWithContentType*>>(open),
                        abi::ASYNC_STREAM_DONE, "OpenReadAsync", timeout, &cancelled));
    if (!stream) {
      throw MediaSessionError("OpenReadAsync gave no stream");
    }
    // The size and the positioned input stream belong to IRandomAccessStream, so the opened stream
    // is asked for that interface.
    auto random = query<abi::IRandomAccessStream>(stream.get(), abi::IID_RANDOM_ACCESS_STREAM,
                                                  "IRandomAccessStream");
    UINT64 size = 0;
    check_runtime("Size", random->get_Size(&size));
    if (size == 0) {
      return {};
    }
    // The size comes from the stream, so it is limited before any buffer is sized from it.
    if (size > THUMBNAIL_MAX_BYTES) {
      throw MediaSessionError("thumbnail of " + std::to_string(size) + " bytes is larger than " +
                              std::to_string(THUMBNAIL_MAX_BYTES));
    }
    abi::IInputStream* input_raw = nullptr;
    check_runtime("GetInputStreamAt", random->GetInputStreamAt(0, &input_raw));
    RtPtr<abi::IInputStream> input(input_raw);
    auto factory = activation_factory<abi::IDataReaderFactory>(
        abi::DATA_READER_CLASS, abi::IID_DATA_READER_FACTORY, "DataReader");
    abi::IDataReader* reader_raw = nullptr;
    check_runtime("CreateDataReader", factory->CreateDataReader(input.get(), &reader_raw));
    RtPtr<abi::IDataReader> reader(reader_raw);
    abi::IAsyncOperation<UINT32>* load = nullptr;
    // LoadAsync only fills the reader's own buffer; ReadBytes below copies from there and must not
    // ask for more than was loaded.
    check_runtime("LoadAsync", reader->LoadAsync(static_cast<UINT32>(size), &load));
    const UINT32 loaded = await_operation(RtPtr<abi::IAsyncOperation<UINT32>>(load),
                                          abi::ASYNC_UINT32_DONE, "LoadAsync", timeout, &cancelled);
    // A stream that grew after its size was read gives no more than was asked.
    const UINT32 count = std::min<UINT32>(loaded, static_cast<UINT32>(size));
    // Sized by what arrived: if the stream announced 5000 bytes and 3000 were loaded, the result
    // has 3000 and no padding.
    std::vector<std::uint8_t> bytes(count);
    if (count > 0) {
      check_runtime("ReadBytes", reader->ReadBytes(count, bytes.data()));
    }
    return bytes;
  }

  // Guards _reference alone; the timings do not change after construction.
  std::mutex _lock;
  RtPtr<abi::IRandomAccessStreamReference> _reference;
  SmtcTimings _timings;
};

// Holds its own reference to the session and caches nothing, so two calls in a row can describe
// different tracks.
class SmtcMediaSession : public MediaSession {
 public:
  SmtcMediaSession(RtPtr<IGlobalSystemMediaTransportControlsSession> session, SmtcTimings timings)
      : _session(std::move(session)), _timings(timings) {}

  // Blocks until the player's properties arrive or the timeout is reached. The album art is not
  // opened here: the result carries an SmtcThumbnail, and its bytes are fetched when read() is
  // called. Without a thumbnail that field stays unset.
  MediaProperties properties() override {
    abi::IAsyncOperation<IGlobalSystemMediaTransportControlsSessionMediaProperties*>* raw = nullptr;
    check_runtime("TryGetMediaPropertiesAsync", _session->TryGetMediaPropertiesAsync(&raw));
    RtPtr<IGlobalSystemMediaTransportControlsSessionMediaProperties> props(await_operation(
        RtPtr<abi::IAsyncOperation<IGlobalSystemMediaTransportControlsSessionMediaProperties*>>(
            raw),
        abi::ASYNC_PROPERTIES_DONE, "TryGetMediaPropertiesAsync",
        _timings.operation_timeout_seconds));
    MediaProperties result;
    if (!props) {
      return result;  // the player publishes nothing yet
    }
    RtString title;
    check_runtime("Title", props->get_Title(title.put()));
    RtString artist;
    check_runtime("Artist", props->get_Artist(artist.put()));
    result.title = optional_text(title);
    result.artist = optional_text(artist);
    abi::IRandomAccessStreamReference* thumbnail = nullptr;
    check_runtime("Thumbnail", props->get_Thumbnail(&thumbnail));
    if (thumbnail != nullptr) {
      result.thumbnail = std::make_shared<SmtcThumbnail>(
          RtPtr<abi::IRandomAccessStreamReference>(thumbnail), _timings);
    }
    return result;
  }

  // A player without a timeline gives an empty result. Position 0 with an end of 2,400,000,000
  // ticks gives no position and an end of 240.0 seconds.
  TimelineProperties timeline() override {
    IGlobalSystemMediaTransportControlsSessionTimelineProperties* raw = nullptr;
    check_runtime("GetTimelineProperties", _session->GetTimelineProperties(&raw));
    if (raw == nullptr) {
      return {};
    }
    RtPtr<IGlobalSystemMediaTransportControlsSessionTimelineProperties> timeline(raw);
    abi::TimeSpan position = 0;
    abi::TimeSpan end = 0;
    check_runtime("Position", timeline->get_Position(&position));
    check_runtime("EndTime", timeline->get_EndTime(&end));
    return TimelineProperties{seconds(position), seconds(end)};
  }

  PlaybackInfo playback_info() override { return read_playback(*_session); }

 private:
  RtPtr<IGlobalSystemMediaTransportControlsSession> _session;
  SmtcTimings _timings;
};

// COM objects end through their own Release(), never through a base pointer's destructor.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
// TypedEventHandler<Session, Args>: it only wakes the hub.
template <typename Args>
class ChangeHandler final
    : public AgileHandler<
          abi::ITypedEventHandler<IGlobalSystemMediaTransportControlsSession, Args>> {
 public:
  using Interface = abi::ITypedEventHandler<IGlobalSystemMediaTransportControlsSession, Args>;
  ChangeHandler(const GUID& iid, std::shared_ptr<SmtcChangeHub> hub)
      : AgileHandler<Interface>(iid), _hub(std::move(hub)) {}

  // Both arguments are ignored, as the woken owner asks for the current state itself. This can run
  // on a system thread, so it touches nothing but the hub.
  HRESULT STDMETHODCALLTYPE Invoke(IGlobalSystemMediaTransportControlsSession*, Args*) override {
    _hub->notify();
    return S_OK;
  }

 private:
  ~ChangeHandler() override = default;
  std::shared_ptr<SmtcChangeHub> _hub;
};

#pragma GCC diagnostic pop

// COM promises the same IUnknown pointer for the same object, whichever interface pointer one
// starts from, which makes sessions from separate calls comparable. If the query fails, the given
// pointer stands in, and the same session may then look like a new one. The result carries no
// reference and must not outlive the caller's hold on the object.
IUnknown* identity_of(IUnknown* object) {
  void* raw = nullptr;
  if (FAILED(object->QueryInterface(IID_IUnknown, &raw)) || raw == nullptr) {
    return object;
  }
  auto* identity = static_cast<IUnknown*>(raw);
  identity->Release();  // only compared, never used
  return identity;
}

}  // namespace

// An empty callback switches notification off. The callback itself must not call set(), nor
// destroy the manager, whose destructor calls it: notify() holds this same lock, and std::mutex is
// not recursive.
void SmtcChangeHub::set(std::function<void()> callback) {
  std::lock_guard lock(_lock);
  _callback = std::move(callback);
}

void SmtcChangeHub::notify() {
  // Called under the lock, so that set() returns only once no call is running: after the
  // manager has gone, its owner's callback is never called. Callbacks only wake a thread.
  std::lock_guard lock(_lock);
  if (_callback) {
    _callback();
  }
}

SmtcMediaSessionManager::SmtcMediaSessionManager(SmtcTimings timings) : _timings(timings) {
  // Not fatal, since the request below may still work in an apartment the thread already has. If
  // it does not, the constructor throws.
  if (_apartment.failure()) {
    trace("init_apartment unavailable (" + *_apartment.failure() + "); continuing");
  }
  _manager = request_manager(_timings.operation_timeout_seconds);
}

SmtcMediaSessionManager::~SmtcMediaSessionManager() {
  // The callback is cleared before the handlers are removed, so an event that arrives during the
  // removal no longer reaches the owner.
  _hub->set({});
  _unfollow();
}

// Returns null when no session is current, and drops the registrations on the previous one. With a
// callback set, this call is also what moves the registrations, so the owner must keep calling it
// to hear from a newly current session.
std::shared_ptr<MediaSession> SmtcMediaSessionManager::current_session() {
  IGlobalSystemMediaTransportControlsSession* raw = nullptr;
  check_runtime("GetCurrentSession", _manager->GetCurrentSession(&raw));
  if (raw == nullptr) {
    _unfollow();
    return nullptr;
  }
  RtPtr<IGlobalSystemMediaTransportControlsSession> session(raw);
  if (_callback_set) {
    _follow(session.get());
  }
  return std::make_shared<SmtcMediaSession>(std::move(session), _timings);
}

// Registers nothing itself: events start with the next current_session() call. The result is true
// even if a registration fails later, so the owner cannot rely on events alone.
bool SmtcMediaSessionManager::set_change_callback(std::function<void()> callback) {
  // Tested before the move below, after which the callback's content is unspecified.
  _callback_set = static_cast<bool>(callback);
  _hub->set(std::move(callback));
  if (!_callback_set) {
    _unfollow();
  }
  return true;
}

void SmtcMediaSessionManager::_follow(IGlobalSystemMediaTransportControlsSession* session) {
  IUnknown* identity = identity_of(session);
  // The same session keeps its registrations. One that failed earlier is therefore not tried again
  // until another session has been followed or _unfollow() has run.
  if (_followed && identity == _followed_identity) {
    return;
  }
  _unfollow();
  // The caller only lends the pointer, while reset() takes over a reference, so one is added for
  // it.
  session->AddRef();
  _followed.reset(session);
  _followed_identity = identity;
  auto* properties = new ChangeHandler<abi::IMediaPropertiesChangedEventArgs>(
      abi::MEDIA_PROPERTIES_CHANGED_HANDLER.iid, _hub);
  EventRegistrationToken token{};
  HRESULT result = session->add_MediaPropertiesChanged(properties, &token);
  // A successful registration holds its own reference, so the creator's is given up either way;
  // after a failure nothing else keeps the handler.
  properties->Release();
  if (SUCCEEDED(result)) {
    _properties_token = token;
  } else {
    trace("MediaPropertiesChanged not available (" + hresult_text(result) + "); polling");
  }
  auto* playback = new ChangeHandler<abi::IPlaybackInfoChangedEventArgs>(
      abi::PLAYBACK_INFO_CHANGED_HANDLER.iid, _hub);
  result = session->add_PlaybackInfoChanged(playback, &token);
  playback->Release();
  if (SUCCEEDED(result)) {
    _playback_token = token;
  } else {
    trace("PlaybackInfoChanged not available (" + hresult_text(result) + "); polling");
  }
}

// Does nothing when no session is followed, so callers need not check. Tokens mean something only
// to the session that issued them, so they are used before it is released. Failed removals are
// ignored.
void SmtcMediaSessionManager::_unfollow() {
  if (!_followed) {
    return;
  }
  if (_properties_token) {
    _followed->remove_MediaPropertiesChanged(*_properties_token);
  }
  if (_playback_token) {
    _followed->remove_PlaybackInfoChanged(*_playback_token);
  }
  _properties_token.reset();
  _playback_token.reset();
  _followed.reset();
  // Cleared with the reference that kept this address in use; another object could later get the
  // same address.
  _followed_identity = nullptr;
}

// Lists sessions without touching the followed one. A player that fails does not hide the others.
std::vector<MediaPlayerStatus> SmtcMediaSessionManager::players() {
  abi::IVectorView<IGlobalSystemMediaTransportControlsSession>* raw = nullptr;
  check_runtime("GetSessions", _manager->GetSessions(&raw));
  std::vector<MediaPlayerStatus> players;
  if (raw == nullptr) {
    return players;
  }
  RtPtr<abi::IVectorView<IGlobalSystemMediaTransportControlsSession>> sessions(raw);
  UINT32 size = 0;
  check_runtime("GetSessions size", sessions->get_Size(&size));
  for (UINT32 index = 0; index < size; ++index) {
    IGlobalSystemMediaTransportControlsSession* item = nullptr;
    // A session can vanish between reading the size and this call; it is skipped.
    if (FAILED(sessions->GetAt(index, &item)) || item == nullptr) {
      continue;
    }
    RtPtr<IGlobalSystemMediaTransportControlsSession> session(item);
    MediaPlayerStatus player;
    RtString app;
    if (SUCCEEDED(session->get_SourceAppUserModelId(app.put()))) {
      player.name = app.utf8();
    }
    try {
      player.status = read_playback(*session).status_name;
    } catch (const std::exception& exc) {
      // The error text takes the place of the status name, and answered tells the two apart.
      player.status = exc.what();
      player.answered = false;
    }
    players.push_back(std::move(player));
  }
  return players;
}

// Only activates the factory and drops it, so an empty result does not promise that a later
// manager request succeeds.
std::optional<std::string> smtc_unsupported_reason() {
  std::optional<std::string> reason;
  // A thread of its own: the caller's thread may be in a single-threaded apartment.
  std::thread probe([&reason] {
    RuntimeApartment apartment;
    // Caught inside the thread, because an exception leaving a thread's function ends the process.
    // The message is read only after the join.
    try {
      activation_factory<IGlobalSystemMediaTransportControlsSessionManagerStatics>(
          abi::SESSION_MANAGER_CLASS, abi::IID_MANAGER_STATICS,
          "the media transport controls cannot be activated");
    } catch (const std::exception& exc) {
      reason = exc.what();
    }
  });
  probe.join();
  return reason;
}

}  // namespace pelorin::platform::windows

namespace pelorin::platform {

// Call this on the thread that will use the manager. It uses the default timings and throws when
// the request fails.
std::unique_ptr<MediaSessionManager> request_media_session_manager() {
  return std::make_unique<windows::SmtcMediaSessionManager>();
}

std::optional<std::string> media_sessions_unsupported_reason() {
  return windows::smtc_unsupported_reason();
}

std::string media_sessions_requirements() {
  return "Now-playing needs the Windows media transport controls (Windows 10 version 1809 or "
         "later) and the Windows Imaging Component.";
}

}  // namespace pelorin::platform
