/*
 * Supplies CPU and RAM load as whole percentages from 0 to 100. A CPU reading is reused for a
 * short interval and survives a failed refresh, while RAM is read on each call and becomes 0 on
 * failure.
 */
#include "listener/metrics/resource_sampler.h"

#include <algorithm>
#include <cmath>

namespace pelorin {

int round_clamp(double value, int low, int high) {
  // A NaN would pass through both clamps and make the cast to int undefined.
  if (std::isnan(value)) {
    return low;
  }
  const double rounded = std::nearbyint(std::clamp(value, -1e9, 1e9));
  return static_cast<int>(std::clamp(rounded, static_cast<double>(low), static_cast<double>(high)));
}

ResourceSampler::ResourceSampler() : ResourceSampler(platform::make_system_counters()) {}

ResourceSampler::ResourceSampler(std::shared_ptr<platform::SystemCounters> counters,
                                 std::shared_ptr<Clock> clock)
    : _counters(std::move(counters)), _clock(std::move(clock)) {
  // Priming: the first real reading then measures from construction onwards.
  try {
    _counters->cpu_percent();
  } catch (const std::exception&) {
  }
}

int ResourceSampler::get_cpu_percent() {
  const double now = _clock->now();
  if (!_last_time || now - *_last_time >= CPU_CACHE_SECONDS) {
    try {
      _last_cpu = _counters->cpu_percent();
    } catch (const std::exception&) {
      // Keep the previous figure; an unreadable counter must not end the session.
    }
    // Advanced after a failed read too, so a broken counter is retried once per interval, not on
    // each call.
    _last_time = now;
  }
  return round_clamp(_last_cpu, 0, 100);
}

int ResourceSampler::get_ram_percent() {
  try {
    return round_clamp(_counters->memory_percent(), 0, 100);
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace pelorin
