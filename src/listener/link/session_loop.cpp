#include "listener/link/session_loop.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/line_printer.h"
#include "common/number_text.h"
#include "common/text.h"
#include "common/trace.h"
#include "common/utf8.h"
#include "listener/link/device_session.h"
#include "listener/link/protocol.h"

namespace pelorin {
namespace {

constexpr double STALL_BUDGET_SECONDS = 1.0;
constexpr std::size_t HANDLE_NAME_LENGTH = 28;
constexpr double MIN_PASS_WAIT_SECONDS = 0.001;

// Runs op and reports it when it held the loop longer than the stall budget. A failure is
// measured too (a step that fails slowly stalled the loop just the same) and passes through.
template <class Op>
auto step(Clock& clock, std::string_view name, Op&& op) {
  const double start = clock.now();
  auto report = [&] {
    const double elapsed = clock.now() - start;
    if (elapsed > STALL_BUDGET_SECONDS) {
      print_line("STALL: " + std::string(name) + " blocked the serial loop for " +
                 format_fixed(elapsed, 2) + "s (device goes offline past 8s)");
    }
  };
  try {
    if constexpr (std::is_void_v<decltype(op())>) {
      op();
      report();
    } else {
      auto result = op();
      report();
      return result;
    }
  } catch (...) {
    report();
    throw;
  }
}

// While the session runs, a queued command, a new process snapshot and a volume change pushed
// by the audio system end the end-of-pass wait at once. The queue, the sampler and the audio
// system may call a listener they copied just before the session removed it, so the listeners
// reach the port only through a handle that the session detaches before the port can go away.
class PassWakeups {
 public:
  PassWakeups(platform::SerialPort& ser, CommandQueue* queue, SamplerRole& sampler,
              VolumeRole& volume)
      : _queue(queue), _sampler(sampler), _volume(volume), _target(std::make_shared<Target>()) {
    _target->port = &ser;
    if (_queue != nullptr) {
      _queue->set_put_listener(listener());
    }
    _snapshots_notify = _sampler.set_snapshot_listener(listener());
    _volume.set_change_listener([target = _target] {
      target->volume_changed = true;
      target->wake();
    });
  }
  PassWakeups(const PassWakeups&) = delete;
  PassWakeups& operator=(const PassWakeups&) = delete;
  ~PassWakeups() {
    if (_queue != nullptr) {
      _queue->set_put_listener({});
    }
    _sampler.set_snapshot_listener({});
    _volume.set_change_listener({});
    std::lock_guard lock(_target->mutex);
    _target->port = nullptr;
  }

  // False when the sampler cannot tell of a new snapshot: the loop must then look often.
  bool snapshots_notify() const { return _snapshots_notify; }
  // Whether the audio system told of a change since the last call.
  bool take_volume_change() { return _target->volume_changed.exchange(false); }

 private:
  struct Target {
    std::mutex mutex;
    platform::SerialPort* port = nullptr;
    std::atomic<bool> volume_changed{false};
    void wake() {
      std::lock_guard lock(mutex);
      if (port != nullptr) {
        port->interrupt_wait();
      }
    }
  };

  std::function<void()> listener() const {
    return [target = _target] { target->wake(); };
  }

  CommandQueue* _queue;
  SamplerRole& _sampler;
  VolumeRole& _volume;
  std::shared_ptr<Target> _target;
  bool _snapshots_notify = false;
};

struct Deadlines {
  double stats;
  double temps;
  double time;
  double weather;
  double media;
  double volume_poll;
  double heartbeat;
};

class SessionLoop {
 public:
  SessionLoop(platform::SerialPort& ser, const SessionDeps& deps, const Event* stop_event,
              const Event* reconnect_event)
      : _clock(deps.clock ? deps.clock : steady_clock()),
        _session(ser, deps),
        _stop_event(stop_event),
        _reconnect_event(reconnect_event) {}

  bool ending() const {
    return (_stop_event != nullptr && _stop_event->is_set()) ||
           (_reconnect_event != nullptr && _reconnect_event->is_set());
  }

  void run() {
    // The sampler outlives sessions; bring it back to the defaults this session starts from,
    // so the board and the table agree.
    _session.sampler().set_sort_by_ram(false);
    _session.sampler().set_hide_idle(true);
    PassWakeups wakeups(_session.ser(), _session.command_queue(), _session.sampler(),
                        _session.volume());
    _wakeups = &wakeups;
    start();
    for (;;) {
      if (ending()) {
        return;
      }
      pass();
    }
  }

 private:
  void start() {
    const double now = _clock->now();
    _next = {now + STAT_INTERVAL_SECONDS,     now + TEMPS_INTERVAL_SECONDS,
             now + TIME_INTERVAL_SECONDS,     now + WEATHER_INTERVAL_SECONDS,
             now + MEDIA_INTERVAL_SECONDS,    now + VOLUME_POLL_INTERVAL_SECONDS,
             now + HEARTBEAT_INTERVAL_SECONDS};
    print_line("Connected to ESP32...");
    _hello_at = now;
    _session.send_hello();
    _session.request_version();
    _session.send_volume(static_cast<int>(_session.last_sent_volume()));
    _session.send_mute(_session.last_sent_mute());
    _session.send_system_info();
    _session.send_time();
    _session.send_weather();
    print_line("Listening for ESP32 commands and streaming host data on demand...");
    print_line("");
  }

  void pass() {
    platform::SerialPort& ser = _session.ser();
    const double input_start = _clock->now();
    while (ser.bytes_waiting() > 0) {
      handle_line(protocol::decode_board_line(ser.read_line()));
      if (_clock->now() - input_start >= INPUT_BUDGET_SECONDS) {
        break;  // the rest waits for the next pass, after the periodic sends
      }
    }
    const double now = _clock->now();
    warn_if_silent(now);
    periodic(now);
    drain_queue();
    // Sleeps until the next send is due, but ends at once when a line, a queued command, a new
    // process snapshot or a pushed volume change comes (or the port is cancelled for stopping).
    ser.wait_for_input(wait_seconds());
  }

  // The earliest deadline of what is on: the volume poll and the heartbeat always, each stream
  // while the board wants it, and the silent-board warning until the board has spoken.
  double next_due() {
    const StreamState& state = _session.state();
    double due = std::min(_next.volume_poll, _next.heartbeat);
    const std::array<std::pair<bool, double>, 6> streams{
        {{state.stats, _next.stats},
         {state.temps, _next.temps},
         {state.time, _next.time},
         {state.weather, _next.weather},
         {state.media, _next.media},
         {!_heard_board && !_warned_silent, _hello_at + NO_ANSWER_WARNING_SECONDS}}};
    for (const auto& [on, at] : streams) {
      if (on) {
        due = std::min(due, at);
      }
    }
    return due;
  }

  double wait_seconds() {
    double wait = next_due() - _clock->now();
    if (_session.state().process && !_wakeups->snapshots_notify()) {
      wait = std::min(wait, PASS_WAIT_SECONDS);  // the sampler cannot tell: look often
    }
    if (wait <= 0) {
      return 0.0;
    }
    // A deadline a rounding error away must still let the clock move on.
    return std::max(wait, MIN_PASS_WAIT_SECONDS);
  }

  void warn_if_silent(double now) {
    if (!_heard_board && !_warned_silent && now - _hello_at >= NO_ANSWER_WARNING_SECONDS) {
      _warned_silent = true;
      print_line("No answer from the board on " + _session.ser().name() +
                 " yet; is it the right port?");
    }
  }

  void handle_line(const std::string& line) {
    if (line.empty()) {
      return;
    }
    _heard_board = true;
    trace("Received: " + escape_control(line));
    if (line.starts_with("CMD:") && line.find("_STREAM:") != std::string::npos) {
      print_line("[stream] " + escape_control(line.substr(4)));
    }
    StreamState& state = _session.state();
    try {
      step(*_clock, "handle(" + escape_control(utf8::truncate(line, HANDLE_NAME_LENGTH)) + ")",
           [&] { _session.handle_command(line); });
    } catch (const platform::SerialError& e) {
      if (ending()) {
        throw;  // the port was cancelled for stopping: no failed command
      }
      command_failed(e);
      return;
    } catch (const std::exception& e) {
      command_failed(e);
      return;
    }
    refresh(_clock->now());
    state.refresh.clear();
  }

  void command_failed(const std::exception& e) {
    print_line(std::string("Command handling failed: ") + e.what());
    _session.state().refresh.clear();
  }

  void refresh(double now) {
    const std::set<Stream> wanted = _session.state().refresh;
    for (Stream stream : wanted) {
      switch (stream) {
        case Stream::stats:
          _session.send_stats();
          _next.stats = now + STAT_INTERVAL_SECONDS;
          break;
        case Stream::temps:
          _session.send_temps();
          _next.temps = now + TEMPS_INTERVAL_SECONDS;
          break;
        case Stream::time:
          _session.send_time();
          _next.time = now + TIME_INTERVAL_SECONDS;
          break;
        case Stream::process:
          _session.send_process_list();
          _last_process_version = _session.sampler().get_process_version();
          break;
        case Stream::sysinfo:
          _session.send_system_info();
          break;
        case Stream::media:
          send_media_and_cover(false);
          _next.media = now + MEDIA_INTERVAL_SECONDS;
          break;
        case Stream::weather:
          _next.weather =
              now + (_session.send_weather() ? WEATHER_INTERVAL_SECONDS : WEATHER_RETRY_SECONDS);
          break;
      }
    }
  }

  void send_media_and_cover(bool stepped) {
    if (stepped) {
      step(*_clock, "send_media", [&] { _session.send_media(); });
    } else {
      _session.send_media();
    }
    if (auto cover = _session.media().take_cover()) {
      if (stepped) {
        step(*_clock, "send_media_cover", [&] { _session.send_media_cover(*cover); });
      } else {
        _session.send_media_cover(*cover);
      }
    }
  }

  void periodic(double now) {
    const StreamState& state = _session.state();
    if (state.stats && now >= _next.stats) {
      step(*_clock, "send_stats", [&] { _session.send_stats(); });
      _next.stats = now + STAT_INTERVAL_SECONDS;
    }
    if (state.temps && now >= _next.temps) {
      step(*_clock, "send_temps", [&] { _session.send_temps(); });
      _next.temps = now + TEMPS_INTERVAL_SECONDS;
    }
    if (state.time && now >= _next.time) {
      _session.send_time();
      _next.time = now + TIME_INTERVAL_SECONDS;
    }
    if (state.process) {
      const std::uint64_t version = _session.sampler().get_process_version();
      if (_last_process_version != version) {
        step(*_clock, "send_process_list", [&] { _session.send_process_list(); });
        _last_process_version = version;
      }
    }
    if (state.weather && now >= _next.weather) {
      const bool sent = step(*_clock, "send_weather", [&] { return _session.send_weather(); });
      _next.weather = now + (sent ? WEATHER_INTERVAL_SECONDS : WEATHER_RETRY_SECONDS);
    }
    if (state.media && now >= _next.media) {
      send_media_and_cover(true);
      _next.media = now + MEDIA_INTERVAL_SECONDS;
    }
    if (_wakeups->take_volume_change() || now >= _next.volume_poll) {
      poll_volume();
      // Where the audio system tells of changes, polling is only a safety net.
      _next.volume_poll =
          now + (_session.volume().pushes_changes() ? VOLUME_PUSHED_POLL_INTERVAL_SECONDS
                                                    : VOLUME_POLL_INTERVAL_SECONDS);
    }
    if (now >= _next.heartbeat) {
      _session.send_heartbeat();
      _next.heartbeat = now + HEARTBEAT_INTERVAL_SECONDS;
    }
  }

  void poll_volume() {
    const int volume = step(*_clock, "volume_poll", [&] { return _session.volume().get_volume(); });
    if (volume != _session.last_sent_volume()) {
      _session.send_volume(volume);
      _session.set_last_sent_volume(volume);
    }
    const bool muted = _session.volume().get_mute();
    if (muted != _session.last_sent_mute()) {
      _session.send_mute(muted);
      _session.set_last_sent_mute(muted);
    }
  }

  void drain_queue() {
    CommandQueue* queue = _session.command_queue();
    if (queue == nullptr) {
      return;
    }
    try {
      while (auto command = queue->try_get()) {
        if (!_session.write_line(*command)) {
          continue;  // refused and logged; the next one may be fine
        }
        _session.ser().flush();
        trace("Sent queued command: " + *command);
      }
    } catch (const std::exception&) {
      // Ends the draining only; a lost port fails the next pass.
    }
  }

  std::shared_ptr<Clock> _clock;
  DeviceSession _session;
  const Event* _stop_event;
  const Event* _reconnect_event;
  Deadlines _next{};
  std::optional<std::uint64_t> _last_process_version;
  PassWakeups* _wakeups = nullptr;  // lives as long as run()
  double _hello_at = 0.0;
  bool _heard_board = false;
  bool _warned_silent = false;
};

}  // namespace

void run_session(platform::SerialPort& ser, const SessionDeps& deps, const Event* stop_event,
                 const Event* reconnect_event) {
  // A board that stops reading blocks a write; stopping must not wait for it.
  std::optional<Event::Subscription> on_stop;
  std::optional<Event::Subscription> on_reconnect;
  if (stop_event != nullptr) {
    on_stop = stop_event->on_set([&ser] { ser.cancel(); });
  }
  if (reconnect_event != nullptr) {
    on_reconnect = reconnect_event->on_set([&ser] { ser.cancel(); });
  }
  SessionLoop loop(ser, deps, stop_event, reconnect_event);
  try {
    loop.run();
  } catch (const platform::SerialError&) {
    if (loop.ending()) {
      return;  // the cancelled port, as asked
    }
    throw;
  }
}

}  // namespace pelorin
