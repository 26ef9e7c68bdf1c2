#include "common/manual_clock.h"

namespace pelorin {

double ManualClock::now() {
  std::lock_guard lock(_mutex);
  return _now;
}

void ManualClock::sleep(double seconds) { advance(seconds); }

void ManualClock::advance(double seconds) {
  std::lock_guard lock(_mutex);
  if (seconds > 0) {
    _now += seconds;
  }
}

}  // namespace pelorin
