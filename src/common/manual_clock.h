#pragma once

#include <mutex>

#include "common/clock.h"

namespace pelorin {

// A clock that only moves when told to: sleep() and wait() advance it instead of waiting.
class ManualClock : public Clock {
 public:
  explicit ManualClock(double start = 1000.0) : _now(start) {}
  double now() override;
  void sleep(double seconds) override;
  // Does not block: an unset event lets the clock jump by the seconds.
  bool wait(const Event& event, double seconds) override;
  void advance(double seconds);

 private:
  std::mutex _mutex;
  double _now;
};

}  // namespace pelorin
