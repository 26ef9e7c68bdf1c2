#pragma once

#include <mutex>

#include "common/clock.h"

namespace pelorin {

// A clock that only moves when told to: sleep() advances it instead of waiting.
class ManualClock : public Clock {
 public:
  explicit ManualClock(double start = 1000.0) : _now(start) {}
  double now() override;
  void sleep(double seconds) override;
  void advance(double seconds);

 private:
  std::mutex _mutex;
  double _now;
};

}  // namespace pelorin
