// Default-sink volume and mute over libpulse. One threaded main loop per connection keeps a
// cached copy of the sink's state current through a subscription, so reads never wait for the
// server. Writes wait briefly for the answer and are otherwise left queued. The endpoint factory
// connects (and reconnects) on a worker thread of its own, so no caller waits for a server that
// has stopped answering.
#include <pthread.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/audio_endpoint.h"
#include "platform/linux/pulse_server_watch.h"

namespace pelorin::platform {
namespace {

// A local server answers in milliseconds; this only bounds a hung one (on the worker thread).
constexpr double CONNECT_TIMEOUT_SECONDS = 2.0;
// How long a write waits for the answer before it is left queued for the server.
constexpr double WRITE_ANSWER_SECONDS = 0.1;
// How long the first acquisition waits for the first connection, so that the first reading
// is a real one; later acquisitions never wait.
constexpr double FIRST_ANSWER_SECONDS = 0.5;
// Pause between failed connection attempts where the socket's coming cannot be watched (a
// configured address, a socket that is there but does not answer).
constexpr double RETRY_SECONDS = 2.0;
// How long describe() waits for the server's own description.
constexpr double DESCRIBE_WAIT_SECONDS = 1.0;
constexpr const char* DEFAULT_SINK = "@DEFAULT_SINK@";

// Without a server, fail before building a main loop thread and a context that cannot connect.
void require_reachable_server(const PulseServerWatch& watch) {
  if (!watch.reachable()) {
    throw AudioError("no audio server is running (no PulseAudio socket found)");
  }
}

// One context on its own threaded main loop. connect() waits (bounded) for the server; after
// that nothing waits for it for long. Once lost (server gone, default sink gone, or abandoned)
// a connection stays lost: a new one must be made.
class PulseConnection {
 public:
  PulseConnection() {
    _loop = pa_threaded_mainloop_new();
    if (_loop == nullptr) {
      throw AudioError("cannot create the PulseAudio main loop");
    }
    _context = pa_context_new(pa_threaded_mainloop_get_api(_loop), "Pelorin");
    if (_context == nullptr) {
      pa_threaded_mainloop_free(_loop);
      _loop = nullptr;
      throw AudioError("cannot create a PulseAudio context");
    }
  }

  ~PulseConnection() { _teardown(); }
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  void connect() {
    pa_threaded_mainloop_lock(_loop);
    pa_context_set_state_callback(_context, &PulseConnection::_on_state, this);
    pa_context_set_subscribe_callback(_context, &PulseConnection::_on_event, this);
    int rc = pa_threaded_mainloop_start(_loop);
    if (rc >= 0) {
      rc = pa_context_connect(_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
    }
    const int err = pa_context_errno(_context);
    pa_threaded_mainloop_unlock(_loop);
    if (rc < 0) {
      throw AudioError(std::string("cannot connect to the audio server: ") + pa_strerror(err));
    }

    std::unique_lock lock(_mutex);
    if (!_changed.wait_for(lock, std::chrono::duration<double>(CONNECT_TIMEOUT_SECONDS),
                           [this] { return _ready || _failed; })) {
      throw AudioError("the audio server did not answer");
    }
    if (_failed) {
      throw AudioError("cannot connect to the audio server: " + _failure);
    }
    lock.unlock();

    // Subscribed before the first read: the server handles one client's requests in order, so
    // a change made by another client is either in the answer or told by an event after it.
    // Read first, a change that the server handled between the read and the subscription
    // would leave the cache stale until the next one.
    pa_threaded_mainloop_lock(_loop);
    pa_operation_unref(
        pa_context_subscribe(_context,
                             static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK |
                                                                 PA_SUBSCRIPTION_MASK_SERVER),
                             nullptr, nullptr));
    if (pa_operation* op =
            pa_context_get_server_info(_context, &PulseConnection::_on_server, this)) {
      pa_operation_unref(op);
    }
    _query_default_sink();
    pa_threaded_mainloop_unlock(_loop);

    lock.lock();
    if (!_changed.wait_for(lock, std::chrono::duration<double>(CONNECT_TIMEOUT_SECONDS),
                           [this] { return _have_sink || _failed; })) {
      throw AudioError("the audio server did not describe its default sink");
    }
    if (_failed) {
      throw AudioError(_failure);
    }
  }

  // From any thread: marks the connection lost, which also ends a connect() that waits.
  void abandon(const std::string& why) { _fail(why); }

  void wait_until_lost() {
    std::unique_lock lock(_mutex);
    _changed.wait(lock, [this] { return _failed; });
  }

  bool lost() {
    std::lock_guard lock(_mutex);
    return _failed;
  }

  std::string failure() {
    std::lock_guard lock(_mutex);
    return _failure;
  }

  bool set_change_listener(std::function<void()> listener) {
    std::lock_guard lock(_mutex);
    _change_listener = std::move(listener);
    return true;
  }

  double get_level() {
    std::lock_guard lock(_mutex);
    _check_usable();
    return static_cast<double>(pa_cvolume_max(&_volume)) / PA_VOLUME_NORM;
  }

  bool get_mute() {
    std::lock_guard lock(_mutex);
    _check_usable();
    return _muted;
  }

  AudioOutputInfo describe() {
    std::unique_lock lock(_mutex);
    _changed.wait_for(lock, std::chrono::duration<double>(DESCRIBE_WAIT_SECONDS),
                      [this] { return _have_server || _failed; });
    _check_usable();
    return {_server_name, _server_version, _sink_name, _sink_description};
  }

  void set_level(double level) {
    pa_cvolume volume;
    std::string sink;
    {
      std::lock_guard lock(_mutex);
      _check_usable();
      volume = _volume;
      sink = _sink_name;
    }
    const auto target =
        static_cast<pa_volume_t>(std::lround(std::max(0.0, level) * PA_VOLUME_NORM));
    // Scaling keeps the balance between channels.
    pa_cvolume_scale(&volume, std::min<pa_volume_t>(target, PA_VOLUME_MAX));
    _write("set the volume", [&](pa_context_success_cb_t cb, void* userdata) {
      return pa_context_set_sink_volume_by_name(_context, sink.c_str(), &volume, cb, userdata);
    });
    std::lock_guard lock(_mutex);
    _volume = volume;
  }

  void set_mute(bool muted) {
    std::string sink;
    {
      std::lock_guard lock(_mutex);
      _check_usable();
      sink = _sink_name;
    }
    _write("set the mute state", [&](pa_context_success_cb_t cb, void* userdata) {
      return pa_context_set_sink_mute_by_name(_context, sink.c_str(), muted ? 1 : 0, cb, userdata);
    });
    std::lock_guard lock(_mutex);
    _muted = muted;
  }

 private:
  // One write on its way to the server. Kept in _writes (stable addresses) until answered, so
  // that the answer of a write nobody waits for any more still lands somewhere valid.
  struct Completion {
    PulseConnection* owner = nullptr;
    bool done = false;
    bool success = false;
    bool queued = false;  // the writer stopped waiting
    int error = 0;
  };

  // Called with the mainloop lock held (from the loop thread or by us).
  void _query_default_sink() {
    pa_operation* op =
        pa_context_get_sink_info_by_name(_context, DEFAULT_SINK, &PulseConnection::_on_sink, this);
    if (op != nullptr) {
      pa_operation_unref(op);
    }
  }

  // Sends a write and waits briefly for its answer: a live server answers within milliseconds,
  // and a failure then throws as before. A server that does not answer (stopped, overloaded)
  // gets the write queued; the caller's cache takes the new value, and a late refusal makes the
  // cache read the sink again.
  template <typename Issue>
  void _write(const char* what, Issue issue) {
    Completion* completion = nullptr;
    {
      std::lock_guard lock(_mutex);
      _writes.remove_if([](const Completion& c) { return c.done && c.queued; });
      completion = &_writes.emplace_back();
      completion->owner = this;
    }
    pa_threaded_mainloop_lock(_loop);
    pa_operation* op = issue(&PulseConnection::_on_write_done, completion);
    const int err = pa_context_errno(_context);
    if (op != nullptr) {
      pa_operation_unref(op);  // the context keeps it until the answer comes
    }
    pa_threaded_mainloop_unlock(_loop);

    std::unique_lock lock(_mutex);
    const auto forget = [&] {
      _writes.remove_if([&](const Completion& c) { return &c == completion; });
    };
    if (op == nullptr) {
      forget();
      throw AudioError(std::string("cannot ") + what + ": " + pa_strerror(err));
    }
    _changed.wait_for(lock, std::chrono::duration<double>(WRITE_ANSWER_SECONDS),
                      [&] { return completion->done || _failed; });
    if (completion->done) {
      const bool success = completion->success;
      const int error = completion->error;
      forget();
      if (!success) {
        throw AudioError(std::string("cannot ") + what + ": " + pa_strerror(error));
      }
      return;
    }
    if (_failed) {
      throw AudioError(std::string("cannot ") + what + ": " + _failure);
    }
    completion->queued = true;
  }

  void _check_usable() const {
    if (_failed) {
      throw AudioError(_failure);
    }
  }

  void _fail(const std::string& why) {
    std::function<void()> listener;
    {
      std::lock_guard lock(_mutex);
      if (!_failed) {
        _failed = true;
        _failure = why;
        listener = _change_listener;  // the user reads again and finds the loss
      }
    }
    _changed.notify_all();
    if (listener) {
      listener();
    }
  }

  static void _on_state(pa_context* context, void* userdata) {
    auto* self = static_cast<PulseConnection*>(userdata);
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) {
      {
        std::lock_guard lock(self->_mutex);
        self->_ready = true;
      }
      self->_changed.notify_all();
    } else if (!PA_CONTEXT_IS_GOOD(state)) {
      self->_fail(std::string("audio server connection lost: ") +
                  pa_strerror(pa_context_errno(context)));
    }
  }

  static void _on_event(pa_context* /*context*/, pa_subscription_event_type_t type, uint32_t index,
                        void* userdata) {
    auto* self = static_cast<PulseConnection*>(userdata);
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
      self->_query_default_sink();  // the default sink may have changed
      return;
    }
    if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
      bool ours = false;
      {
        std::lock_guard lock(self->_mutex);
        ours = index == self->_sink_index;
      }
      if (ours) {
        self->_query_default_sink();
      }
    }
  }

  static void _on_sink(pa_context* context, const pa_sink_info* info, int eol, void* userdata) {
    auto* self = static_cast<PulseConnection*>(userdata);
    if (eol < 0) {
      self->_fail(std::string("no default audio output: ") +
                  pa_strerror(pa_context_errno(context)));
      return;
    }
    if (eol > 0 || info == nullptr) {
      return;
    }
    std::function<void()> listener;
    {
      std::lock_guard lock(self->_mutex);
      self->_sink_name = info->name;
      self->_sink_description = info->description != nullptr ? info->description : "";
      self->_sink_index = info->index;
      self->_volume = info->volume;
      self->_muted = info->mute != 0;
      self->_have_sink = true;
      listener = self->_change_listener;
    }
    self->_changed.notify_all();
    if (listener) {
      listener();
    }
  }

  static void _on_server(pa_context* /*context*/, const pa_server_info* info, void* userdata) {
    auto* self = static_cast<PulseConnection*>(userdata);
    {
      std::lock_guard lock(self->_mutex);
      if (info != nullptr) {
        self->_server_name = info->server_name != nullptr ? info->server_name : "";
        self->_server_version = info->server_version != nullptr ? info->server_version : "";
      }
      self->_have_server = true;
    }
    self->_changed.notify_all();
  }

  static void _on_write_done(pa_context* context, int success, void* userdata) {
    auto* completion = static_cast<Completion*>(userdata);
    PulseConnection* self = completion->owner;
    bool reread = false;
    {
      std::lock_guard lock(self->_mutex);
      completion->done = true;
      completion->success = success != 0;
      completion->error = success != 0 ? 0 : pa_context_errno(context);
      reread = completion->queued && success == 0;
    }
    self->_changed.notify_all();
    if (reread) {
      self->_query_default_sink();  // the cache holds a value the server refused
    }
  }

  void _teardown() {
    if (_loop == nullptr) {
      return;
    }
    pa_threaded_mainloop_lock(_loop);
    pa_context_set_state_callback(_context, nullptr, nullptr);
    pa_context_set_subscribe_callback(_context, nullptr, nullptr);
    pa_context_disconnect(_context);
    pa_context_unref(_context);
    pa_threaded_mainloop_unlock(_loop);
    pa_threaded_mainloop_stop(_loop);
    pa_threaded_mainloop_free(_loop);
    _loop = nullptr;
    _context = nullptr;
  }

  pa_threaded_mainloop* _loop = nullptr;
  pa_context* _context = nullptr;

  std::mutex _mutex;  // guards the fields below; callbacks take it only briefly
  std::condition_variable _changed;
  bool _ready = false;
  bool _failed = false;
  std::string _failure;
  bool _have_sink = false;
  std::string _sink_name;
  std::string _sink_description;
  bool _have_server = false;
  std::string _server_name;
  std::string _server_version;
  uint32_t _sink_index = PA_INVALID_INDEX;
  pa_cvolume _volume{};
  bool _muted = false;
  std::list<Completion> _writes;
  std::function<void()> _change_listener;
};

// What the caller holds: a connection, dead once the connection is lost.
class PulseEndpoint : public AudioEndpoint {
 public:
  explicit PulseEndpoint(std::shared_ptr<PulseConnection> connection)
      : _connection(std::move(connection)) {}
  double get_level() override { return _connection->get_level(); }
  void set_level(double level) override { _connection->set_level(level); }
  bool get_mute() override { return _connection->get_mute(); }
  void set_mute(bool muted) override { _connection->set_mute(muted); }
  AudioOutputInfo describe() override { return _connection->describe(); }
  bool set_change_listener(std::function<void()> listener) override {
    return _connection->set_change_listener(std::move(listener));
  }

 private:
  std::shared_ptr<PulseConnection> _connection;
};

std::shared_ptr<PulseConnection> connect_now() {
  require_reachable_server(PulseServerWatch());
  auto connection = std::make_shared<PulseConnection>();
  connection->connect();
  return connection;
}

// Keeps one connection to the server, made and remade on a worker thread of its own, so that
// acquiring never waits for a server that does not answer (one stopped with SIGSTOP keeps its
// socket and answers nothing). While there is no connection, acquiring fails at once with the
// reason of the last attempt. After a failed attempt the worker sleeps until a server may be
// there (its socket appears, or the retry pause where that cannot be watched). Attempts go on
// while somebody listens for connections; without a listener, only while somebody asks.
class PulseKeeper : public AudioConnector {
 public:
  PulseKeeper() = default;
  PulseKeeper(const PulseKeeper&) = delete;
  PulseKeeper& operator=(const PulseKeeper&) = delete;

  ~PulseKeeper() override {
    std::shared_ptr<PulseConnection> current;
    std::shared_ptr<PulseConnection> connecting;
    {
      std::lock_guard lock(_mutex);
      _stopping = true;
      current = _current;
      connecting = _connecting;
    }
    _wake.notify_all();
    _watch.cancel();
    for (const auto& connection : {current, connecting}) {
      if (connection) {
        connection->abandon("closed");
      }
    }
    if (_worker.joinable()) {
      _worker.join();
    }
  }

  std::unique_ptr<AudioEndpoint> acquire() override {
    std::unique_lock lock(_mutex);
    _wanted = true;
    if (!_worker.joinable()) {
      _worker = std::thread([this] { _run(); });
      _wake.wait_for(lock, std::chrono::duration<double>(FIRST_ANSWER_SECONDS),
                     [this] { return _attempts > 0; });
    } else if (_awaiting_request) {
      // Only then: while the worker sleeps until a server may be there, every poll would wake
      // it for nothing.
      _wake.notify_all();
    }
    if (_current && !_current->lost()) {
      return std::make_unique<PulseEndpoint>(_current);
    }
    throw AudioError(_reason.empty() ? std::string("the audio server has not answered yet")
                                     : _reason);
  }

  bool set_connect_listener(std::function<void()> listener) override {
    {
      std::lock_guard lock(_mutex);
      _connect_listener = std::move(listener);
    }
    _wake.notify_all();  // a worker that waits for a request goes on trying for the listener
    return true;
  }

 private:
  void _run() {
    pthread_setname_np(pthread_self(), "audio-reconnect");
    std::unique_lock lock(_mutex);
    while (!_stopping) {
      _wanted = false;
      lock.unlock();
      std::shared_ptr<PulseConnection> connection;
      std::string failure;
      try {
        connection = _connect();
      } catch (const std::exception& exc) {
        failure = exc.what();
      }
      lock.lock();
      _connecting.reset();
      ++_attempts;
      _current = connection;
      _reason = connection ? std::string() : failure;
      _wake.notify_all();
      if (connection) {
        // The first reading goes out now, not at the user's next poll.
        const std::function<void()> listener = _connect_listener;
        lock.unlock();
        if (listener) {
          listener();
        }
        connection->wait_until_lost();
        lock.lock();
        _reason = connection->failure();
        _current.reset();
        continue;  // a new default sink or a restarted server may answer at once
      }
      lock.unlock();
      _watch.wait(RETRY_SECONDS);
      lock.lock();
      _awaiting_request = true;
      _wake.wait(lock, [this] { return _stopping || _wanted || _connect_listener; });
      _awaiting_request = false;
    }
  }

  std::shared_ptr<PulseConnection> _connect() {
    require_reachable_server(_watch);
    auto connection = std::make_shared<PulseConnection>();
    {
      std::lock_guard lock(_mutex);
      if (_stopping) {
        throw AudioError("closed");
      }
      _connecting = connection;
    }
    connection->connect();
    return connection;
  }

  PulseServerWatch _watch;  // used by the worker only, but cancel() from the destructor
  std::mutex _mutex;        // guards the fields below; never held while waiting on a connection
  std::condition_variable _wake;
  bool _stopping = false;
  bool _wanted = false;            // somebody acquired since the last attempt began
  bool _awaiting_request = false;  // the worker has paused and waits for somebody to acquire
  int _attempts = 0;
  std::shared_ptr<PulseConnection> _current;
  std::shared_ptr<PulseConnection> _connecting;
  std::string _reason;
  std::function<void()> _connect_listener;
  std::thread _worker;
};

}  // namespace

std::unique_ptr<AudioEndpoint> acquire_default_audio_endpoint() {
  return std::make_unique<PulseEndpoint>(connect_now());
}

std::shared_ptr<AudioConnector> make_audio_connector() {
  return std::make_shared<PulseKeeper>();
}

AudioEndpointFactory make_audio_endpoint_factory() {
  auto keeper = make_audio_connector();
  return [keeper] { return keeper->acquire(); };
}

}  // namespace pelorin::platform
