#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/event.h"
#include "listener/metrics/hardware_monitor.h"
#include "listener/metrics/process_monitor.h"
#include "listener/roles/session_roles.h"
#include "platform/system_counters.h"

namespace pelorin {

inline constexpr double NETWORK_SAMPLE_INTERVAL_SECONDS = 0.5;
inline constexpr double HW_FAST_INTERVAL_SECONDS = 1.0;
inline constexpr double HW_SLOW_INTERVAL_SECONDS = 10.0;
inline constexpr double PROCESS_INTERVAL_SECONDS = 1.5;
inline constexpr double NETWORK_MAX_BYTES_PER_SEC = 5242880.0;
// Every measurement falls on one grid of ticks this far apart, so that the measurements due
// together share one wake-up of the thread.
inline constexpr double SAMPLER_TICK_SECONDS = NETWORK_SAMPLE_INTERVAL_SECONDS;
// The grid is moved to lie this far ahead of the session's load turns (told through
// set_cpu_load_hint), so that their values are fresh and a new process table is ready when the
// session wakes for its turn anyway.
inline constexpr double AHEAD_OF_LOAD_TURN_SECONDS = 0.05;

// Owns every slow measurement on its own thread "sampler"; the session only sets what is
// wanted and copies the latest snapshot under a short lock. The thread sleeps until the next
// measurement of what is enabled is due, or, with nothing enabled, until something is. Regular
// measurements keep to a grid of SAMPLER_TICK_SECONDS; a process table forced by a change of
// what is shown is taken at once, and the next one on the grid tick nearest to an interval later.
class BackgroundSampler : public SamplerRole {
 public:
  using HardwareFactory = std::function<std::shared_ptr<HardwareMonitor>()>;

  // hw_monitor may be null: the sensor reader is then created by hw_factory (by default the
  // real HardwareMonitor) on the sampler thread. Reads the network counters once; a failure
  // there propagates.
  BackgroundSampler(std::shared_ptr<HardwareMonitor> hw_monitor,
                    std::shared_ptr<ProcessMonitor> process_monitor,
                    std::shared_ptr<platform::SystemCounters> counters,
                    std::shared_ptr<Clock> clock = steady_clock(), HardwareFactory hw_factory = {});
  ~BackgroundSampler() override;
  BackgroundSampler(const BackgroundSampler&) = delete;
  BackgroundSampler& operator=(const BackgroundSampler&) = delete;

  // The real platform, with the sensor reader created on the sampler thread. Not started.
  static std::shared_ptr<BackgroundSampler> create(bool estimate_temps);

  // Set once before start().
  bool estimate_temps = false;

  void start();
  // Ends the thread after its current pass, joins it, then closes the sensor reader.
  void stop();

  void set_process_enabled(bool enabled) override;
  void set_temps_enabled(bool enabled) override;
  void set_stats_enabled(bool enabled) override;
  void set_sort_by_ram(bool sort_by_ram) override;
  void set_hide_idle(bool hide_idle) override;
  // Also marks the session's load turn: the grid follows it.
  void set_cpu_load_hint(int cpu_load) override;
  bool set_snapshot_listener(std::function<void()> listener) override;

  std::vector<ProcessRow> get_process_rows() override;
  std::uint64_t get_process_version() override;
  Temperatures get_temperatures() override;
  int get_gpu_load() override;
  int get_network_percent() override;

  // Passes completed by the thread so far (for tests and diagnostics).
  std::uint64_t completed_passes() const { return _passes.load(); }
  // The sensor reader once it exists.
  std::shared_ptr<HardwareMonitor> hardware_monitor() const;

 private:
  void _run();
  // Due times of the measurements, each on the grid origin + k * SAMPLER_TICK_SECONDS.
  struct DueTimes {
    double origin = 0.0;
    double network = 0.0;
    double fast = 0.0;
    double slow = 0.0;
    double process = 0.0;
    std::uint64_t turns_seen = 0;  // load turns the grid was moved to so far
    // The grid tick nearest to `seconds` after `now`.
    double tick_after(double now, double seconds) const;
    // Moves the grid and every due time by less than half a tick so that a tick falls on at.
    void align_to(double at);
  };
  // One pass; returns the seconds until the next measurement of what it found enabled is due.
  double _pass(DueTimes& due);
  void _poll_network();
  void _poll_fast();
  void _poll_slow();
  void _collect(bool sort_by_ram, bool hide_idle);
  void _wake_if(bool wake);
  void _set_enabled(SamplerFeed feed, bool enabled);

  std::shared_ptr<HardwareMonitor> _hw;  // guarded by _lock once the thread runs
  std::shared_ptr<ProcessMonitor> _processes;
  std::shared_ptr<platform::SystemCounters> _counters;
  std::shared_ptr<Clock> _clock;
  HardwareFactory _hw_factory;

  mutable std::mutex _lock;
  Event _wake;
  Event _stopping;
  // Stored tables are never changed, so getters copy the pointer under the lock.
  std::shared_ptr<const std::vector<ProcessRow>> _process_rows;
  std::uint64_t _process_version = 0;
  bool _force_process = false;
  std::optional<int> _cpu_temp;
  std::optional<int> _gpu_temp;
  std::optional<int> _mobo_temp;
  std::optional<int> _disk_temp;
  int _gpu_load = 0;
  int _network = 0;
  // What the board's streams switch on, one flag per feed.
  std::array<bool, SAMPLER_FEED_COUNT> _enabled{};
  bool _sort_by_ram = false;
  bool _hide_idle = true;
  int _cpu_load_hint = 0;
  double _load_turn_at = 0.0;
  std::uint64_t _load_turns = 0;
  std::function<void()> _snapshot_listener;

  // Sampler thread only.
  std::uint64_t _last_network_bytes = 0;
  double _last_network_time = 0.0;

  std::mutex _thread_mutex;
  std::thread _thread;
  std::atomic<std::uint64_t> _passes{0};
};

}  // namespace pelorin
