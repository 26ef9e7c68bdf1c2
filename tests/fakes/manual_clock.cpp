#include "fakes/manual_clock.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace pelorin {

double ManualClock::now() {
  std::lock_guard lock(_mutex);
  return _now;
}

void ManualClock::sleep(double seconds) {
  advance(seconds);
}

bool ManualClock::wait(const Event& event, double seconds) {
  if (_waits == Waits::BLOCK) {
    return block(event, seconds);
  }
  if (event.is_set()) {
    return true;
  }
  // A jump to infinity would end the clock for everyone else.
  if (std::isfinite(seconds)) {
    advance(seconds);
  }
  return event.is_set();
}

void ManualClock::advance(double seconds) {
  {
    std::lock_guard lock(_mutex);
    if (seconds > 0) {
      _now += seconds;
    }
  }
  _changed.notify_all();
}

bool ManualClock::block(const Event& event, double seconds) {
  if (event.is_set()) {
    return true;
  }
  // Subscribed outside the lock: on_set calls back at once when the event is set already. The
  // callback takes the lock so that a set() between the waiter's check and its sleep is seen.
  const Event::Subscription subscription = event.on_set([this] {
    { std::lock_guard lock(_mutex); }
    _changed.notify_all();
  });
  std::unique_lock lock(_mutex);
  const double deadline = _now + std::max(seconds, 0.0);
  const auto self = _waiters.insert(_waiters.end(), Waiter{&event, deadline});
  _changed.notify_all();
  _changed.wait(lock, [&] { return event.is_set() || _now >= deadline; });
  _waiters.erase(self);
  lock.unlock();
  _changed.notify_all();
  return event.is_set();
}

bool ManualClock::blocked(const Waiter& waiter) const {
  return waiter.deadline > _now && !waiter.event->is_set();
}

int ManualClock::blocked_count() const {
  return static_cast<int>(std::count_if(_waiters.begin(), _waiters.end(),
                                        [this](const Waiter& w) { return blocked(w); }));
}

bool ManualClock::wait_until_blocked(int threads, double limit_seconds) {
  std::unique_lock lock(_mutex);
  return _changed.wait_for(lock, std::chrono::duration<double>(limit_seconds),
                           [&] { return blocked_count() >= threads; });
}

std::optional<double> ManualClock::next_deadline() {
  std::lock_guard lock(_mutex);
  std::optional<double> earliest;
  for (const Waiter& waiter : _waiters) {
    if (blocked(waiter)) {
      earliest =
          std::min(earliest.value_or(std::numeric_limits<double>::infinity()), waiter.deadline);
    }
  }
  return earliest;
}

}  // namespace pelorin
