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

// A send right after a board line asked for it, or one on the stream's own turn. Only the
// latter is timed by the stall watchdog.
enum class Turn { refresh, periodic };

constexpr double NO_SCHEDULE = std::numeric_limits<double>::infinity();
// What a send returns for a next turn in the heartbeat's pass.
constexpr double WITH_THE_HEARTBEAT = -1.0;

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
  // One stream of host lines: what turns it on, how often it goes out, and how it is sent.
  struct Row {
    std::optional<Stream> wish;  // absent: always on
    double interval_seconds;     // NO_SCHEDULE: sent only when asked or when pushed
    // Sends it; the seconds until its next turn where they differ from the interval.
    std::optional<double> (SessionLoop::*send)(Turn turn);
    // Whether news pushed since the last pass makes it due before its turn; may be null.
    bool (SessionLoop::*pushed)();
  };
  static constexpr std::size_t ROW_COUNT = 9;
  static constexpr std::size_t STATS_ROW = 0;
  static constexpr std::size_t HEARTBEAT_ROW = 7;
  // How far the heartbeat moves, at most, to go with a turn of the loads.
  static constexpr double BEAT_SHIFT_SECONDS = STAT_INTERVAL_SECONDS / 2;
  // Its order is the order of the periodic sends within a pass.
  static const std::array<Row, ROW_COUNT> ROWS;

  void start() {
    const double now = _clock->now();
    for (std::size_t i = 0; i < ROW_COUNT; ++i) {
      _next[i] = now + ROWS[i].interval_seconds;
    }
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
    // process snapshot, a pushed volume change or a new now-playing state comes (or the port
    // is cancelled for stopping).
    const double wait = wait_seconds();
    _wakeups->waiting_until(_clock->now() + wait);
    ser.wait_for_input(wait);
    _wakeups->waiting_until(std::numeric_limits<double>::infinity());
  }

  bool on(const Row& row) const { return !row.wish || _session.state().wants(*row.wish); }

  // The earliest deadline of what is on, and of the silent-board warning until the board has
  // spoken.
  double next_due() const {
    // The heartbeat (and what rides with it) due a little before the loads' next turn waits
    // for it.
    const double beat = _next[HEARTBEAT_ROW];
    const double stats = _next[STATS_ROW];
    const bool beat_waits =
        on(ROWS[STATS_ROW]) && stats >= beat && stats - beat <= BEAT_SHIFT_SECONDS;
    double due = NO_SCHEDULE;
    for (std::size_t i = 0; i < ROW_COUNT; ++i) {
      if (on(ROWS[i])) {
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
      const std::size_t i = row_of(stream);
      send(i, Turn::refresh, now);
    }
  }

  // Each stream that is on and due, in the table's order; a new deadline counts from this pass.
  void periodic(double now) {
    // While the loads go out, the heartbeat goes with their turn nearest to it: with this one,
    // a little early, or (see next_due) with the next, a little late, so that it wakes the loop
    // for nothing of its own.
    _beat_rides = on(ROWS[STATS_ROW]) && now >= _next[STATS_ROW] &&
                  _next[HEARTBEAT_ROW] < now + BEAT_SHIFT_SECONDS;
    const double beat = _next[HEARTBEAT_ROW];
    for (std::size_t i = 0; i < ROW_COUNT; ++i) {
      const Row& row = ROWS[i];
      if (!on(row)) {
        continue;
      }
      const bool pushed = row.pushed != nullptr && (this->*row.pushed)();
      const bool rides = _beat_rides && _next[i] == beat;  // the heartbeat and its riders
      if (pushed || rides || now >= _next[i]) {
        send(i, Turn::periodic, now);
      }
    }
    _beat_rides = false;
  }

  void send(std::size_t i, Turn turn, double now) {
    const Row& row = ROWS[i];
    const double seconds = (this->*row.send)(turn).value_or(row.interval_seconds);
    if (seconds == WITH_THE_HEARTBEAT) {
      // The heartbeat's deadline itself, so both fall into one pass to the last bit.
      const double beat = _next[HEARTBEAT_ROW];
      _next[i] = beat > now && !_beat_rides ? beat : now + HEARTBEAT_INTERVAL_SECONDS;
    } else {
      _next[i] = now + seconds;
    }
  }

  static std::size_t row_of(Stream stream) {
    for (std::size_t i = 0; i < ROW_COUNT; ++i) {
      if (ROWS[i].wish == stream) {
        return i;
      }
    }
    throw std::logic_error("no row for a stream");
  }

  template <class Op>
  auto timed(Turn turn, std::string_view name, Op&& op) {
    if (turn == Turn::periodic) {
      return step(*_clock, name, std::forward<Op>(op));
    }
    return op();
  }

  std::optional<double> send_stats(Turn turn) {
    timed(turn, "send_stats", [&] { _session.send_stats(); });
    return std::nullopt;
  }

  std::optional<double> send_temps(Turn turn) {
    timed(turn, "send_temps", [&] { _session.send_temps(); });
    return std::nullopt;
  }

  std::optional<double> send_time(Turn) {
    _session.send_time();
    return std::nullopt;
  }

  // The process table has no turns: it goes out when the sampler has a new snapshot.
  bool new_snapshot() {
    _seen_process_version = _session.sampler().get_process_version();
    return _last_process_version != _seen_process_version;
  }

  std::optional<double> send_process(Turn turn) {
    if (turn == Turn::periodic) {
      step(*_clock, "send_process_list", [&] { _session.send_process_list(); });
      _last_process_version = _seen_process_version;
    } else {
      // Read before the send: a snapshot published while the table goes out is sent again.
      const std::uint64_t version = _session.sampler().get_process_version();
      _session.send_process_list();
      _last_process_version = version;
    }
    return std::nullopt;
  }

  std::optional<double> send_system_info(Turn) {
    _session.send_system_info();
    return std::nullopt;
  }

  std::optional<double> send_weather(Turn turn) {
    const bool sent = timed(turn, "send_weather", [&] { return _session.send_weather(); });
    if (!sent) {
      return WEATHER_RETRY_SECONDS;  // no forecast at hand yet: ask again soon
    }
    return std::nullopt;
  }

  bool media_changed() { return _wakeups->take_media_change(); }

  std::optional<double> send_media(Turn turn) {
    media_changed();  // what this send reads covers any news told so far
    timed(turn, "send_media", [&] { _session.send_media(); });
    if (auto cover = _session.media().take_cover()) {
      timed(turn, "send_media_cover", [&] { _session.send_media_cover(*cover); });
    }
    return std::nullopt;
  }

  bool volume_changed() { return _wakeups->take_volume_change(); }

  std::optional<double> poll_volume(Turn turn) {
    const int volume = timed(turn, "volume_poll", [&] { return _session.volume().get_volume(); });
    if (volume != _session.last_sent_volume()) {
      _session.send_volume(volume);
      _session.set_last_sent_volume(volume);
    }
    const bool muted = _session.volume().get_mute();
    if (muted != _session.last_sent_mute()) {
      _session.send_mute(muted);
      _session.set_last_sent_mute(muted);
    }
    // Where the audio system tells of changes (or of its coming), polling is only a safety net:
    // it rides along with the next heartbeat, so it wakes the loop for nothing of its own.
    if (_session.volume().pushes_changes()) {
      return WITH_THE_HEARTBEAT;
    }
    return std::nullopt;
  }

  std::optional<double> send_heartbeat(Turn) {
    _session.send_heartbeat();
    return std::nullopt;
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
  std::array<double, ROW_COUNT> _next{};  // each row's next turn, monotonic seconds
  std::optional<std::uint64_t> _last_process_version;
  std::uint64_t _seen_process_version = 0;  // read by new_snapshot() in this pass
  PassWakeups* _wakeups = nullptr;          // lives as long as run()
  double _hello_at = 0.0;
  bool _heard_board = false;
  bool _warned_silent = false;
  bool _beat_rides = false;  // in this pass, the heartbeat goes with the loads
};

const std::array<SessionLoop::Row, SessionLoop::ROW_COUNT> SessionLoop::ROWS = {{
    {Stream::stats, STAT_INTERVAL_SECONDS, &SessionLoop::send_stats, nullptr},  // STATS_ROW
    {Stream::temps, TEMPS_INTERVAL_SECONDS, &SessionLoop::send_temps, nullptr},
    {Stream::time, TIME_INTERVAL_SECONDS, &SessionLoop::send_time, nullptr},
    {Stream::process, NO_SCHEDULE, &SessionLoop::send_process, &SessionLoop::new_snapshot},
    {Stream::weather, WEATHER_INTERVAL_SECONDS, &SessionLoop::send_weather, nullptr},
    {Stream::media, MEDIA_INTERVAL_SECONDS, &SessionLoop::send_media, &SessionLoop::media_changed},
    {std::nullopt, VOLUME_POLL_INTERVAL_SECONDS, &SessionLoop::poll_volume,
     &SessionLoop::volume_changed},
    {std::nullopt, HEARTBEAT_INTERVAL_SECONDS, &SessionLoop::send_heartbeat,
     nullptr},  // HEARTBEAT_ROW
    // Sent only when the board asks for it.
    {Stream::sysinfo, NO_SCHEDULE, &SessionLoop::send_system_info, nullptr},
}};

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
