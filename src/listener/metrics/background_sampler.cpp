#include "listener/metrics/background_sampler.h"

#include <algorithm>
#include <cmath>

#include "common/named_thread.h"
#include "common/number_text.h"
#include "common/trace.h"
#include "listener/metrics/resource_sampler.h"

namespace pelorin {
namespace {

// A pass that failed outside its measurements is tried again after this pause.
constexpr double FAILED_PASS_RETRY_SECONDS = 0.25;
// A measurement this close to due is due. The grid follows the session's load turns, which
// drift by a few milliseconds a turn (the session's waits end on whole milliseconds), so a wait
// timed before the latest turn moved the grid ends a little early; taken then, the measurements
// need no second wake-up moments later.
constexpr double DUE_SLACK_SECONDS = 0.025;

// Both directions share one total, so the network percentage is for traffic sent and received
// together.
std::uint64_t total_bytes(const platform::NetworkBytes& bytes) {
  return bytes.sent + bytes.received;
}

int temperature_or_unavailable(std::optional<int> value) {
  return value.value_or(HardwareMonitor::UNAVAILABLE);
}

}  // namespace

BackgroundSampler::BackgroundSampler(std::shared_ptr<HardwareMonitor> hw_monitor,
                                     std::shared_ptr<ProcessMonitor> process_monitor,
                                     std::shared_ptr<platform::SystemCounters> counters,
                                     std::shared_ptr<Clock> clock, HardwareFactory hw_factory)
    : _hw(std::move(hw_monitor)),
      _processes(std::move(process_monitor)),
      _counters(std::move(counters)),
      _clock(std::move(clock)),
      _hw_factory(std::move(hw_factory)),
      _process_rows(std::make_shared<const std::vector<ProcessRow>>()) {
  // Replaced here, so _run can call the factory without testing it for empty.
  if (!_hw_factory) {
    _hw_factory = [] { return std::make_shared<HardwareMonitor>(); };
  }
  // This baseline makes the first poll measure traffic since construction; starting from zero
  // would count everything the counters already held as one burst.
  _last_network_bytes = total_bytes(_counters->network_bytes());
  _last_network_time = _clock->now();
}

BackgroundSampler::~BackgroundSampler() {
  stop();
}

std::shared_ptr<BackgroundSampler> BackgroundSampler::create(bool estimate_temps) {
  auto sampler = std::make_shared<BackgroundSampler>(nullptr, std::make_shared<ProcessMonitor>(),
                                                     platform::make_system_counters());
  sampler->estimate_temps = estimate_temps;
  return sampler;
}

// Does nothing while a thread exists or once stop() has been called: _stopping is never cleared,
// so a stopped sampler stays stopped.
void BackgroundSampler::start() {
  std::lock_guard guard(_thread_mutex);
  if (_thread.joinable() || _stopping.is_set()) {
    return;
  }
  _thread = start_named_thread("sampler", [this] { _run(); });
}

void BackgroundSampler::stop() {
  // _stopping must be set before _wake. In the reverse order the thread could clear _wake, still
  // see _stopping unset, and then sleep with nothing left to wake it.
  _stopping.set();
  _wake.set();
  {
    std::lock_guard guard(_thread_mutex);
    if (_thread.joinable()) {
      // A thread cannot join itself, so a stop() that arrives on the sampler thread, for example
      // from the snapshot listener, detaches instead.
      if (_thread.get_id() == std::this_thread::get_id()) {
        _thread.detach();
      } else {
        _thread.join();
      }
    }
  }
  // Closed only after the thread has left its last poll, so no poll runs on a closed library.
  if (const auto hw = hardware_monitor()) {
    try {
      hw->close();
    } catch (const std::exception&) {
    }
  }
}

std::shared_ptr<HardwareMonitor> BackgroundSampler::hardware_monitor() const {
  std::lock_guard guard(_lock);
  return _hw;
}

// Called after _lock is released, so the woken thread does not run straight into a lock its waker
// still holds.
void BackgroundSampler::_wake_if(bool wake) {
  if (wake) {
    _wake.set();
  }
}

void BackgroundSampler::_set_enabled(SamplerFeed feed, bool enabled) {
  bool wake = false;
  {
    std::lock_guard guard(_lock);
    bool& flag = _enabled[static_cast<std::size_t>(feed)];
    wake = enabled && !flag;
    // Switching the table on takes a fresh one at once.
    _force_process = _force_process || (wake && feed == SamplerFeed::process);
    flag = enabled;
  }
  _wake_if(wake);
}

void BackgroundSampler::set_process_enabled(bool enabled) {
  _set_enabled(SamplerFeed::process, enabled);
}

void BackgroundSampler::set_temps_enabled(bool enabled) {
  _set_enabled(SamplerFeed::temps, enabled);
}

void BackgroundSampler::set_stats_enabled(bool enabled) {
  _set_enabled(SamplerFeed::stats, enabled);
}

// A new order makes the stored table wrong at once, so a real change forces a collection. Setting
// the same value again costs nothing.
void BackgroundSampler::set_sort_by_ram(bool sort_by_ram) {
  bool wake = false;
  {
    std::lock_guard guard(_lock);
    wake = sort_by_ram != _sort_by_ram;
    _sort_by_ram = sort_by_ram;
    // Combined with the old value so that an unchanged setting does not cancel a request the
    // thread has not yet picked up.
    _force_process = _force_process || wake;
  }
  _wake_if(wake);
}

void BackgroundSampler::set_hide_idle(bool hide_idle) {
  bool wake = false;
  {
    std::lock_guard guard(_lock);
    wake = hide_idle != _hide_idle;
    _hide_idle = hide_idle;
    _force_process = _force_process || wake;
  }
  _wake_if(wake);
}

void BackgroundSampler::set_cpu_load_hint(int cpu_load) {
  const double now = _clock->now();
  std::lock_guard guard(_lock);
  _cpu_load_hint = cpu_load;
  _load_turn_at = now;
  ++_load_turns;
}

// _collect copies the listener before calling it, so a replaced listener can still be called once
// after this returns. Whatever it captures must outlive that call.
bool BackgroundSampler::set_snapshot_listener(std::function<void()> listener) {
  std::lock_guard guard(_lock);
  _snapshot_listener = std::move(listener);
  return true;
}

// The rows are copied after the lock is released; the shared pointer keeps this table alive even
// if the thread publishes a newer one meanwhile.
std::vector<ProcessRow> BackgroundSampler::get_process_rows() {
  std::shared_ptr<const std::vector<ProcessRow>> rows;
  {
    std::lock_guard guard(_lock);
    rows = _process_rows;
  }
  return *rows;
}

// Grows by one with each published table. A new table may arrive between this call and
// get_process_rows, so a caller that reads the version first may get newer rows than it names, but
// not older ones.
std::uint64_t BackgroundSampler::get_process_version() {
  std::lock_guard guard(_lock);
  return _process_version;
}

Temperatures BackgroundSampler::get_temperatures() {
  std::optional<int> cpu, gpu, mobo, disk;
  int hint = 0;
  bool have_hw = false;
  {
    std::lock_guard guard(_lock);
    cpu = _cpu_temp;
    gpu = _gpu_temp;
    mobo = _mobo_temp;
    disk = _disk_temp;
    hint = _cpu_load_hint;
    have_hw = _hw != nullptr;
  }
  // Until _run has stored a reader all four values are UNAVAILABLE, even with estimates switched
  // on.
  if (!have_hw) {
    return {HardwareMonitor::UNAVAILABLE, HardwareMonitor::UNAVAILABLE,
            HardwareMonitor::UNAVAILABLE, HardwareMonitor::UNAVAILABLE};
  }
  // Estimates are made for the caller and not stored, so the fields keep real readings. A missing
  // GPU value is not estimated and still comes out as UNAVAILABLE.
  if (estimate_temps) {
    const auto estimated = HardwareMonitor::estimate_missing(cpu, gpu, mobo, disk, hint);
    cpu = estimated.cpu;
    gpu = estimated.gpu;
    mobo = estimated.mobo;
    disk = estimated.disk;
  }
  return {temperature_or_unavailable(cpu), temperature_or_unavailable(gpu),
          temperature_or_unavailable(mobo), temperature_or_unavailable(disk)};
}

int BackgroundSampler::get_gpu_load() {
  std::lock_guard guard(_lock);
  return _gpu_load;
}

int BackgroundSampler::get_network_percent() {
  std::lock_guard guard(_lock);
  return _network;
}

// Turns the growth of the byte total since the last good poll into a percentage of
// NETWORK_MAX_BYTES_PER_SEC. For example, 1310720 bytes in 0.5 s is 2621440 bytes per second,
// which gives 50. The totals are subtracted as doubles because an unsigned difference would wrap
// to a huge value when the counter falls.
void BackgroundSampler::_poll_network() {
  int load = 0;
  try {
    const std::uint64_t total = total_bytes(_counters->network_bytes());
    const double now = _clock->now();
    // The floor prevents a division by zero when two polls see the same clock value.
    const double elapsed = std::max(now - _last_network_time, 0.001);
    // A counter that went backwards (interface re-created) gives a negative rate, so 0.
    const double rate =
        (static_cast<double>(total) - static_cast<double>(_last_network_bytes)) / elapsed;
    _last_network_bytes = total;
    _last_network_time = now;
    load = round_clamp(rate / NETWORK_MAX_BYTES_PER_SEC * 100.0, 0, 100);
  } catch (const std::exception& exc) {
    trace(std::string("Network poll failed: ") + exc.what());
    // The baseline keeps its old values when the counters cannot be read, so the next good poll
    // averages over the whole gap.
    load = 0;
  }
  std::lock_guard guard(_lock);
  _network = load;
}

void BackgroundSampler::_poll_fast() {
  try {
    // Read without _lock: this thread is the one that stores _hw, and it does so before the first
    // pass. The poll itself also stays outside the lock because it may be slow.
    const auto reading = _hw->poll_fast();
    std::lock_guard guard(_lock);
    _cpu_temp = reading.cpu_temp;
    _gpu_temp = reading.gpu_temp;
    // Load has no unavailable value here, so a missing reading is shown as 0, while missing
    // temperatures stay empty.
    _gpu_load = reading.gpu_load.value_or(0);
  } catch (const std::exception& exc) {
    trace(std::string("Fast sensor poll failed: ") + exc.what());
  }
}

void BackgroundSampler::_poll_slow() {
  try {
    const auto reading = _hw->poll_slow();
    std::lock_guard guard(_lock);
    _mobo_temp = reading.mobo_temp;
    _disk_temp = reading.disk_temp;
  } catch (const std::exception& exc) {
    trace(std::string("Slow sensor poll failed: ") + exc.what());
  }
}

// Publishes a new table and its version under one lock, then tells the listener. If collection
// throws, the previous table and version remain.
void BackgroundSampler::_collect(bool sort_by_ram, bool hide_idle) {
  const double started = _clock->now();
  try {
    auto rows = std::make_shared<const std::vector<ProcessRow>>(
        _processes->collect_processes(sort_by_ram, hide_idle));
    // Counted now because the pointer is moved into _process_rows before the trace line is
    // written.
    const std::size_t count = rows->size();
    std::function<void()> listener;
    {
      std::lock_guard guard(_lock);
      _process_rows = std::move(rows);
      ++_process_version;
      listener = _snapshot_listener;
    }
    // Outside the lock: the listener may read the snapshot at once.
    if (listener) {
      listener();
    }
    trace("Process snapshot: " + std::to_string(count) + " rows in " +
          format_fixed(_clock->now() - started, 2) + "s");
  } catch (const std::exception& exc) {
    trace(std::string("Process collection failed: ") + exc.what());
  }
}

double BackgroundSampler::DueTimes::tick_after(double now, double seconds) const {
  return origin +
         std::round((now + seconds - origin) / SAMPLER_TICK_SECONDS) * SAMPLER_TICK_SECONDS;
}

void BackgroundSampler::DueTimes::align_to(double at) {
  const double shift = std::remainder(at - origin, SAMPLER_TICK_SECONDS);
  origin += shift;
  network += shift;
  fast += shift;
  slow += shift;
  process += shift;
}

double BackgroundSampler::_pass(DueTimes& due) {
  const double now = _clock->now();
  std::array<bool, SAMPLER_FEED_COUNT> enabled{};
  bool sort_by_ram = false, hide_idle = true, force = false;
  double load_turn_at = 0.0;
  std::uint64_t load_turns = 0;
  {
    std::lock_guard guard(_lock);
    enabled = _enabled;
    sort_by_ram = _sort_by_ram;
    hide_idle = _hide_idle;
    force = _force_process;
    _force_process = false;
    load_turn_at = _load_turn_at;
    load_turns = _load_turns;
  }
  if (load_turns != due.turns_seen) {
    due.turns_seen = load_turns;
    due.align_to(load_turn_at - AHEAD_OF_LOAD_TURN_SECONDS);
  }
  const bool stats_enabled = enabled[static_cast<std::size_t>(SamplerFeed::stats)];
  const bool temps_enabled = enabled[static_cast<std::size_t>(SamplerFeed::temps)];
  const bool process_enabled = enabled[static_cast<std::size_t>(SamplerFeed::process)];
  const auto is_due = [now](double at) { return now + DUE_SLACK_SECONDS >= at; };
  double next = WAIT_FOREVER_SECONDS;
  if (stats_enabled) {
    if (is_due(due.network)) {
      _poll_network();
      due.network = due.tick_after(now, NETWORK_SAMPLE_INTERVAL_SECONDS);
    }
    next = std::min(next, due.network);
  }
  if (temps_enabled || stats_enabled) {
    if (is_due(due.fast)) {
      _poll_fast();
      due.fast = due.tick_after(now, HW_FAST_INTERVAL_SECONDS);
    }
    next = std::min(next, due.fast);
  }
  if (temps_enabled) {
    if (is_due(due.slow)) {
      _poll_slow();
      due.slow = due.tick_after(now, HW_SLOW_INTERVAL_SECONDS);
    }
    next = std::min(next, due.slow);
  }
  if (process_enabled) {
    if (force || is_due(due.process)) {
      _collect(sort_by_ram, hide_idle);
      // Counted from the pass, not from the end of the collection, so it stays on the grid;
      // but a collection that took long is not followed by the next one at once.
      due.process = due.tick_after(now, PROCESS_INTERVAL_SECONDS);
      const double done = _clock->now();
      while (due.process < done + PROCESS_INTERVAL_SECONDS / 2) {
        due.process += SAMPLER_TICK_SECONDS;
      }
    }
    next = std::min(next, due.process);
  }
  return std::max(next - _clock->now(), 0.0);
}

void BackgroundSampler::_run() {
  if (!hardware_monitor()) {
    std::shared_ptr<HardwareMonitor> created;
    try {
      created = _hw_factory();
    } catch (const std::exception& exc) {
      trace(std::string("Sensor reader failed: ") + exc.what());
    }
    if (!created) {
      created = std::make_shared<HardwareMonitor>(nullptr);
    }
    std::lock_guard guard(_lock);
    _hw = std::move(created);
  }
  // Every enabled measurement runs on the first pass, which sets the grid.
  DueTimes due;
  due.origin = _clock->now();
  due.network = due.fast = due.slow = due.process = due.origin;
  for (;;) {
    // Cleared before the flags are read, so a change made after this point ends the wait.
    _wake.clear();
    if (_stopping.is_set()) {
      break;
    }
    double wait_seconds = 0.0;
    try {
      wait_seconds = _pass(due);
    } catch (const std::exception& exc) {
      trace(std::string("Sampler pass failed: ") + exc.what());
      wait_seconds = FAILED_PASS_RETRY_SECONDS;
    }
    ++_passes;
    _clock->wait(_wake, wait_seconds);
  }
}

}  // namespace pelorin
