#pragma once

#include <limits>
#include <memory>

#include "common/event.h"

namespace pelorin {

// Monotonic time in seconds. Loops and samplers take a Clock so that tests can drive time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual double now() = 0;
  virtual void sleep(double seconds) = 0;
  // Waits until the event is set or the seconds have passed on this clock; true when the event
  // is set. Loops wait through here so that a driven clock can end their waits.
  // WAIT_FOREVER_SECONDS waits for the event alone.
  virtual bool wait(const Event& event, double seconds) = 0;
};

// A wait without a time limit.
inline constexpr double WAIT_FOREVER_SECONDS = std::numeric_limits<double>::infinity();

// The real monotonic clock.
class SteadyClock : public Clock {
 public:
  double now() override;
  void sleep(double seconds) override;
  bool wait(const Event& event, double seconds) override;
};

// Shared instance of the real clock, for callers that take no clock of their own.
std::shared_ptr<Clock> steady_clock();

// Seconds on the real monotonic clock.
double monotonic_seconds();

}  // namespace pelorin
