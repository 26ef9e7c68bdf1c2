/*
 * Puts the standard steady clock behind the Clock interface, with seconds as a double throughout;
 * timed waits are passed on to Event.
 */
#include "common/clock.h"

#include <chrono>
#include <cmath>
#include <thread>

namespace pelorin {

double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double SteadyClock::now() {
  return monotonic_seconds();
}

void SteadyClock::sleep(double seconds) {
  if (seconds > 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
}

bool SteadyClock::wait(const Event& event, double seconds) {
  // A time-out this long would overflow the timed wait.
  if (std::isinf(seconds) && seconds > 0) {
    // The untimed wait returns only once the flag was seen set, hence the plain true.
    event.wait();
    return true;
  }
  return event.wait(seconds);
}

std::shared_ptr<Clock> steady_clock() {
  // Built on the first call; C++ makes that initialisation thread-safe.
  static const std::shared_ptr<Clock> INSTANCE = std::make_shared<SteadyClock>();
  return INSTANCE;
}

}  // namespace pelorin
