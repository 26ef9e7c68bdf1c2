#include "listener/link/session_loop.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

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

// While the session runs, a queued command, a new process snapshot, a volume change pushed by
// the audio system and a new now-playing state end the end-of-pass wait at once. The queue and
// the samplers may call a listener they copied just before the session removed it, so the
// listeners reach the port only through a handle that the session detaches before the port can
// go away.
class PassWakeups {
 public:
  PassWakeups(platform::SerialPort& ser, std::shared_ptr<Clock> clock, CommandQueue* queue,
              SamplerRole& sampler, VolumeRole& volume, MediaRole& media)
      : _queue(queue),
        _sampler(sampler),
        _volume(volume),
        _media(media),
        _target(std::make_shared<Target>()) {
    _target->port = &ser;
    _target->clock = std::move(clock);
    if (_queue != nullptr) {
      _queue->set_put_listener(listener());
    }
    _snapshots_notify = _sampler.set_snapshot_listener(snapshot_listener());
    _volume.set_change_listener(flagging_listener(&Target::volume_changed));
    _media.set_change_listener(flagging_listener(&Target::media_changed));
  }
  PassWakeups(const PassWakeups&) = delete;
  PassWakeups& operator=(const PassWakeups&) = delete;
  ~PassWakeups() {
    if (_queue != nullptr) {
      _queue->set_put_listener({});
    }
    _sampler.set_snapshot_listener({});
    _volume.set_change_listener({});
    _media.set_change_listener({});
    std::lock_guard lock(_target->mutex);
    _target->port = nullptr;
  }

  // False when the sampler cannot tell of a new snapshot: the loop must then look often.
  bool snapshots_notify() const { return _snapshots_notify; }
  // The loop waits until `at` (infinite while it is not waiting).
  void waiting_until(double at) {
    std::lock_guard lock(_target->mutex);
    _target->wait_ends = at;
  }
  // Whether the audio system told of a change since the last call.
  bool take_volume_change() { return _target->volume_changed.exchange(false); }
  // Whether the media sampler told of a new state since the last call.
  bool take_media_change() { return _target->media_changed.exchange(false); }

 private:
  struct Target {
    std::mutex mutex;
    platform::SerialPort* port = nullptr;
    std::shared_ptr<Clock> clock;
    double wait_ends = std::numeric_limits<double>::infinity();
    std::atomic<bool> volume_changed{false};
    std::atomic<bool> media_changed{false};
    void wake() {
      std::lock_guard lock(mutex);
      if (port != nullptr) {
        port->interrupt_wait();
      }
    }
    // A snapshot just before the wait ends anyway is left to that pass, which reads it.
    void wake_for_snapshot() {
      std::lock_guard lock(mutex);
      if (port != nullptr && clock->now() + SNAPSHOT_WITH_NEXT_PASS_SECONDS < wait_ends) {
        port->interrupt_wait();
      }
    }
  };

  std::function<void()> listener() const {
    return [target = _target] { target->wake(); };
  }
  std::function<void()> snapshot_listener() const {
    return [target = _target] { target->wake_for_snapshot(); };
  }
  // Raises the flag before waking, so the pass that the wake starts finds it.
  std::function<void()> flagging_listener(std::atomic<bool> Target::*flag) const {
    return [target = _target, flag] {
      ((*target).*flag).store(true);
      target->wake();
    };
  }

  CommandQueue* _queue;
  SamplerRole& _sampler;
  VolumeRole& _volume;
  MediaRole& _media;
  std::shared_ptr<Target> _target;
  bool _snapshots_notify = false;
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
    PassWakeups wakeups(_session.ser(), _clock, _session.command_queue(), _session.sampler(),
                        _session.volume(), _session.media());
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
  // Which rows the heartbeat moves to go with.
  static std::size_t stats_row() { return stream_index(Stream::stats); }
  static std::size_t heartbeat_row() { return stream_index(Stream::heartbeat); }
  // How far the heartbeat moves, at most, to go with a turn of the loads.
  static constexpr double BEAT_SHIFT_SECONDS = STAT_INTERVAL_SECONDS / 2;

  // One send of a row: the session, and the stall watchdog on the stream's own turn.
  class Turn : public StreamTurn {
   public:
    Turn(SessionLoop& loop, bool periodic) : _loop(loop), _periodic(periodic) {}
    DeviceSession& session() override { return _loop._session; }
    bool periodic() const override { return _periodic; }
    void timed(std::string_view name, const std::function<void()>& op) override {
      if (_periodic) {
        step(*_loop._clock, name, op);
      } else {
        op();
      }
    }

   private:
    SessionLoop& _loop;
    bool _periodic;
  };

  void start() {
    const double now = _clock->now();
    const auto& rows = stream_table();
    for (std::size_t i = 0; i < STREAM_COUNT; ++i) {
      _next[i] = now + rows[i].interval_seconds;
    }
    print_line("Connected to ESP32...");
    _hello_at = now;
    _session.send_hello();
    _session.request_version();
    _session.send_volume_greeting();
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
    // process snapshot, a pushed volume change or a new now-playing state comes (or the port
    // is cancelled for stopping).
    const double wait = wait_seconds();
    _wakeups->waiting_until(_clock->now() + wait);
    ser.wait_for_input(wait);
    _wakeups->waiting_until(std::numeric_limits<double>::infinity());
  }

  bool on(const StreamRow& row) const {
    return row.wanted == nullptr || _session.state().*row.wanted;
  }

  // The earliest deadline of what is on, and of the silent-board warning until the board has
  // spoken.
  double next_due() const {
    // The heartbeat (and what rides with it) due a little before the loads' next turn waits
    // for it.
    const auto& rows = stream_table();
    const double beat = _next[heartbeat_row()];
    const double stats = _next[stats_row()];
    const bool beat_waits =
        on(rows[stats_row()]) && stats >= beat && stats - beat <= BEAT_SHIFT_SECONDS;
    double due = NO_SCHEDULE;
    for (std::size_t i = 0; i < STREAM_COUNT; ++i) {
      if (on(rows[i])) {
        due = std::min(due, beat_waits && _next[i] == beat ? stats : _next[i]);
      }
    }
    if (!_heard_board && !_warned_silent) {
      due = std::min(due, _hello_at + NO_ANSWER_WARNING_SECONDS);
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
    RefreshSet wanted;
    try {
      wanted =
          step(*_clock, "handle(" + escape_control(utf8::truncate(line, HANDLE_NAME_LENGTH)) + ")",
               [&] { return _session.handle_command(line); });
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
    refresh(wanted, _clock->now());
  }

  static void command_failed(const std::exception& e) {
    print_line(std::string("Command handling failed: ") + e.what());
  }

  // Sends what a handled line asked for, in the streams' fixed order, whatever the wishes say.
  void refresh(const RefreshSet& wanted, double now) {
    for (Stream stream : wanted) {
      send(stream_index(stream), false, now);
    }
  }

  // Each stream that is on and due, in the table's order; a new deadline counts from this pass.
  void periodic(double now) {
    // While the loads go out, the heartbeat goes with their turn nearest to it: with this one,
    // a little early, or (see next_due) with the next, a little late, so that it wakes the loop
    // for nothing of its own.
    const auto& rows = stream_table();
    _beat_rides = on(rows[stats_row()]) && now >= _next[stats_row()] &&
                  _next[heartbeat_row()] < now + BEAT_SHIFT_SECONDS;
    const double beat = _next[heartbeat_row()];
    for (std::size_t i = 0; i < STREAM_COUNT; ++i) {
      const StreamRow& row = rows[i];
      if (!on(row)) {
        continue;
      }
      const bool pushed = news(row.news);
      const bool rides = _beat_rides && _next[i] == beat;  // the heartbeat and its riders
      if (pushed || rides || now >= _next[i]) {
        send(i, true, now);
      }
    }
    _beat_rides = false;
  }

  void send(std::size_t i, bool periodic, double now) {
    const StreamRow& row = stream_table()[i];
    if (row.news == News::media_state) {
      _wakeups->take_media_change();  // what this send reads covers any news told so far
    }
    Turn turn(*this, periodic);
    const double seconds = row.send(turn).value_or(row.interval_seconds);
    if (seconds == WITH_THE_HEARTBEAT) {
      // The heartbeat's deadline itself, so both fall into one pass to the last bit.
      const double beat = _next[heartbeat_row()];
      _next[i] = beat > now && !_beat_rides ? beat : now + HEARTBEAT_INTERVAL_SECONDS;
    } else {
      _next[i] = now + seconds;
    }
  }

  // Whether news pushed since the last pass makes a row due before its turn.
  bool news(News kind) {
    switch (kind) {
      case News::none:
        return false;
      case News::process_snapshot: {
        // The process table has no turns: it goes out when the sampler has a new snapshot.
        DeviceSession::SnapshotVersions& versions = _session.process_versions();
        versions.seen = _session.sampler().get_process_version();
        return versions.sent != versions.seen;
      }
      case News::media_state:
        return _wakeups->take_media_change();
      case News::volume_change:
        return _wakeups->take_volume_change();
    }
    return false;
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
  std::array<double, STREAM_COUNT> _next{};  // each row's next turn, monotonic seconds
  PassWakeups* _wakeups = nullptr;           // lives as long as run()
  double _hello_at = 0.0;
  bool _heard_board = false;
  bool _warned_silent = false;
  bool _beat_rides = false;  // in this pass, the heartbeat goes with the loads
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
