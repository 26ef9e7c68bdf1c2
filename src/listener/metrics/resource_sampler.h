#pragma once

#include <memory>
#include <optional>

#include "common/clock.h"
#include "listener/roles/session_roles.h"
#include "platform/system_counters.h"

namespace pelorin {

// CPU and RAM load for the STAT and TEMP lines; cheap enough for the session thread.
class ResourceSampler : public ResourcesRole {
 public:
  static constexpr double CPU_CACHE_SECONDS = 0.2;

  // The real platform counters.
  ResourceSampler();
  explicit ResourceSampler(std::shared_ptr<platform::SystemCounters> counters,
                           std::shared_ptr<Clock> clock = steady_clock());

  int get_cpu_percent() override;
  int get_ram_percent() override;

 private:
  std::shared_ptr<platform::SystemCounters> _counters;
  std::shared_ptr<Clock> _clock;
  double _last_cpu = 0.0;
  std::optional<double> _last_time;
};

// Rounds to the nearest whole number, ties to even, then clamps to low..high.
int round_clamp(double value, int low, int high);

}  // namespace pelorin
