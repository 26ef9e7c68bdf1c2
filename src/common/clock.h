#pragma once

#include <memory>

namespace pelorin {

// Monotonic time in seconds. Loops and samplers take a Clock so that tests can drive time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual double now() = 0;
  virtual void sleep(double seconds) = 0;
};

// The real monotonic clock.
class SteadyClock : public Clock {
 public:
  double now() override;
  void sleep(double seconds) override;
};

// Shared instance of the real clock, for callers that take no clock of their own.
std::shared_ptr<Clock> steady_clock();

// Seconds on the real monotonic clock.
double monotonic_seconds();

}  // namespace pelorin
