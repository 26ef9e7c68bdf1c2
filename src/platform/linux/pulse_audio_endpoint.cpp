// Default-sink volume and mute over libpulse. One threaded mainloop per acquired endpoint keeps a
// cached copy of the sink's state current through a subscription, so reads never wait for the
// server; writes wait (bounded) for the server's answer.
#include <pulse/pulseaudio.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio_endpoint.h"

namespace pelorin::platform {
namespace {

// A local server answers in milliseconds; these only bound a hung one.
constexpr double CONNECT_TIMEOUT_SECONDS = 2.0;
constexpr double REQUEST_TIMEOUT_SECONDS = 2.0;
constexpr const char* DEFAULT_SINK = "@DEFAULT_SINK@";

bool is_socket(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// True when a client.conf names a server of its own; then only libpulse can tell.
bool configured_server() {
  std::vector<std::string> files = {"/etc/pulse/client.conf"};
  if (const std::string home = env("HOME"); !home.empty()) {
    files.push_back(home + "/.config/pulse/client.conf");
  }
  if (const std::string xdg = env("XDG_CONFIG_HOME"); !xdg.empty()) {
    files.push_back(xdg + "/pulse/client.conf");
  }
  for (const std::string& file : files) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      const auto start = line.find_first_not_of(" \t");
      if (start != std::string::npos && line.compare(start, 14, "default-server") == 0) {
        return true;
      }
    }
  }
  return false;
}

// The volume is polled five times a second and every failed call acquires again; without a
// server, a main loop thread and a context per attempt cost real CPU. When no server address
// is configured and no native socket exists, fail before building them.
void require_reachable_server() {
  if (!env("PULSE_SERVER").empty() || configured_server()) {
    return;
  }
  std::vector<std::string> sockets;
  if (const std::string runtime = env("PULSE_RUNTIME_PATH"); !runtime.empty()) {
    sockets.push_back(runtime + "/native");
  }
  if (const std::string xdg = env("XDG_RUNTIME_DIR"); !xdg.empty()) {
    sockets.push_back(xdg + "/pulse/native");
  }
  sockets.emplace_back("/run/pulse/native");
  sockets.emplace_back("/var/run/pulse/native");
  if (std::none_of(sockets.begin(), sockets.end(), is_socket)) {
    throw AudioError("no audio server is running (no PulseAudio socket found)");
  }
}

class PulseEndpoint : public AudioEndpoint {
 public:
  PulseEndpoint() {
    _loop = pa_threaded_mainloop_new();
    if (_loop == nullptr) {
      throw AudioError("cannot create the PulseAudio main loop");
    }
    _context = pa_context_new(pa_threaded_mainloop_get_api(_loop), "Pelorin");
    if (_context == nullptr) {
      pa_threaded_mainloop_free(_loop);
      throw AudioError("cannot create a PulseAudio context");
    }
    try {
      _connect();
    } catch (...) {
      _teardown();
      throw;
    }
  }

  ~PulseEndpoint() override { _teardown(); }
  PulseEndpoint(const PulseEndpoint&) = delete;
  PulseEndpoint& operator=(const PulseEndpoint&) = delete;

  double get_level() override {
    std::lock_guard lock(_mutex);
    _check_usable();
    return static_cast<double>(pa_cvolume_max(&_volume)) / PA_VOLUME_NORM;
  }

  bool get_mute() override {
    std::lock_guard lock(_mutex);
    _check_usable();
    return _muted;
  }

  void set_level(double level) override {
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
    _request("set the volume", [&](pa_context_success_cb_t cb, void* userdata) {
      return pa_context_set_sink_volume_by_name(_context, sink.c_str(), &volume, cb, userdata);
    });
    std::lock_guard lock(_mutex);
    _volume = volume;
  }

  void set_mute(bool muted) override {
    std::string sink;
    {
      std::lock_guard lock(_mutex);
      _check_usable();
      sink = _sink_name;
    }
    _request("set the mute state", [&](pa_context_success_cb_t cb, void* userdata) {
      return pa_context_set_sink_mute_by_name(_context, sink.c_str(), muted ? 1 : 0, cb, userdata);
    });
    std::lock_guard lock(_mutex);
    _muted = muted;
  }

 private:
  struct Completion {
    bool done = false;
    bool success = false;
    PulseEndpoint* owner = nullptr;
  };

  void _connect() {
    pa_threaded_mainloop_lock(_loop);
    pa_context_set_state_callback(_context, &PulseEndpoint::_on_state, this);
    pa_context_set_subscribe_callback(_context, &PulseEndpoint::_on_event, this);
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

    pa_threaded_mainloop_lock(_loop);
    _query_default_sink();
    pa_operation_unref(
        pa_context_subscribe(_context,
                             static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK |
                                                                 PA_SUBSCRIPTION_MASK_SERVER),
                             nullptr, nullptr));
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

  // Called with the mainloop lock held (from the loop thread or by us).
  void _query_default_sink() {
    pa_operation* op =
        pa_context_get_sink_info_by_name(_context, DEFAULT_SINK, &PulseEndpoint::_on_sink, this);
    if (op != nullptr) {
      pa_operation_unref(op);
    }
  }

  template <typename Issue>
  void _request(const char* what, Issue issue) {
    Completion completion;
    completion.owner = this;
    pa_threaded_mainloop_lock(_loop);
    pa_operation* op = issue(&PulseEndpoint::_on_success, &completion);
    if (op == nullptr) {
      const int err = pa_context_errno(_context);
      pa_threaded_mainloop_unlock(_loop);
      throw AudioError(std::string("cannot ") + what + ": " + pa_strerror(err));
    }
    pa_threaded_mainloop_unlock(_loop);

    bool done = false;
    {
      std::unique_lock lock(_mutex);
      _changed.wait_for(lock, std::chrono::duration<double>(REQUEST_TIMEOUT_SECONDS),
                        [&] { return completion.done || _failed; });
      done = completion.done;
    }
    pa_threaded_mainloop_lock(_loop);
    if (!done) {
      std::lock_guard lock(_mutex);
      done = completion.done;  // it may have come in just now
    }
    if (!done) {
      // After cancelling, the callback that points at our stack frame never runs.
      pa_operation_cancel(op);
    }
    pa_operation_unref(op);
    const int err = pa_context_errno(_context);
    pa_threaded_mainloop_unlock(_loop);

    std::lock_guard lock(_mutex);
    if (!done) {
      throw AudioError(std::string("cannot ") + what + ": " +
                       (_failed ? _failure : std::string("the audio server did not answer")));
    }
    if (!completion.success) {
      throw AudioError(std::string("cannot ") + what + ": " + pa_strerror(err));
    }
  }

  void _check_usable() const {
    if (_failed) {
      throw AudioError(_failure);
    }
  }

  void _fail(const std::string& why) {
    {
      std::lock_guard lock(_mutex);
      if (!_failed) {
        _failed = true;
        _failure = why;
      }
    }
    _changed.notify_all();
  }

  static void _on_state(pa_context* context, void* userdata) {
    auto* self = static_cast<PulseEndpoint*>(userdata);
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
    auto* self = static_cast<PulseEndpoint*>(userdata);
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
    auto* self = static_cast<PulseEndpoint*>(userdata);
    if (eol < 0) {
      self->_fail(std::string("no default audio output: ") +
                  pa_strerror(pa_context_errno(context)));
      return;
    }
    if (eol > 0 || info == nullptr) {
      return;
    }
    {
      std::lock_guard lock(self->_mutex);
      self->_sink_name = info->name;
      self->_sink_index = info->index;
      self->_volume = info->volume;
      self->_muted = info->mute != 0;
      self->_have_sink = true;
    }
    self->_changed.notify_all();
  }

  static void _on_success(pa_context* /*context*/, int success, void* userdata) {
    auto* completion = static_cast<Completion*>(userdata);
    PulseEndpoint* self = completion->owner;
    {
      std::lock_guard lock(self->_mutex);
      completion->done = true;
      completion->success = success != 0;
    }
    self->_changed.notify_all();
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
  uint32_t _sink_index = PA_INVALID_INDEX;
  pa_cvolume _volume{};
  bool _muted = false;
};

}  // namespace

std::unique_ptr<AudioEndpoint> acquire_default_audio_endpoint() {
  require_reachable_server();
  return std::make_unique<PulseEndpoint>();
}

}  // namespace pelorin::platform
