/*
 * Keeps a time that only a positive advance moves, under a mutex shared by its readers and
 * writers.
 */
#include "common/manual_clock.h"

namespace pelorin {

double ManualClock::now() {
  std::lock_guard lock(_mutex);
  return _now;
}

void ManualClock::sleep(double seconds) { advance(seconds); }

bool ManualClock::wait(const Event& event, double seconds) {
  if (event.is_set()) {
    return true;
  }
  advance(seconds);
  // Asked again, as another thread may have set the event meanwhile.
  return event.is_set();
}

void ManualClock::advance(double seconds) {
  std::lock_guard lock(_mutex);
  if (seconds > 0) {
    _now += seconds;
  }
}

}  // namespace pelorin
