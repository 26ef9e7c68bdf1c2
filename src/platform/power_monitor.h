#pragma once

#include <functional>
#include <memory>

namespace pelorin::platform {

struct PowerCallbacks {
  // Runs when the machine is about to sleep; the sleep waits (a few seconds at most) until it
  // returns, so it should close what must not stay open across the sleep.
  std::function<void()> before_sleep;
  // Runs after the machine has woken: on Linux after a sleep that before_sleep was told of, on
  // Windows after every wake (a critical sleep announces nothing beforehand).
  std::function<void()> after_resume;
};

// Tells of sleep and resume. The callbacks run on the monitor's own thread, one at a time;
// an exception from one is reported and dropped. Destroying the monitor stops the thread: it
// waits for a running callback, and none runs after the destructor returns (so never destroy
// it from inside a callback).
class PowerMonitor {
 public:
  virtual ~PowerMonitor() = default;
};

// nullptr where the system offers no sleep notices (reported through trace).
std::unique_ptr<PowerMonitor> make_power_monitor(PowerCallbacks callbacks);

}  // namespace pelorin::platform
