#pragma once

#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>

#include "common/clock.h"

namespace pelorin {

// A clock that only moves when told to, for tests.
//
// By default (Waits::JUMP) wait() does not block: an unset event lets the clock jump by the
// seconds, so one thread can drive a loop through a fake port without real time passing.
// With Waits::BLOCK, wait() blocks until its event is set or the test has advanced the clock to
// its deadline: for code that waits on a thread of its own, such as the samplers. The test
// then settles with wait_until_blocked() and moves time with advance(). sleep() always advances.
class ManualClock : public Clock {
 public:
  enum class Waits { JUMP, BLOCK };

  explicit ManualClock(double start = 1000.0, Waits waits = Waits::JUMP)
      : _now(start), _waits(waits) {}

  double now() override;
  void sleep(double seconds) override;
  bool wait(const Event& event, double seconds) override;
  // Never backwards; wakes every blocked wait whose deadline it reaches.
  void advance(double seconds);

  // Waits::BLOCK: waits (in real time, at most limit_seconds) until `threads` threads are
  // blocked in wait() with their event unset and their deadline ahead of the clock, that is
  // until they have done what the last set() or advance() let them do. False on the limit.
  bool wait_until_blocked(int threads = 1, double limit_seconds = 20.0);
  // The earliest deadline of the blocked waits (infinite for a wait without a time limit), or
  // none when nothing waits.
  std::optional<double> next_deadline();

 private:
  struct Waiter {
    const Event* event;
    double deadline;
  };
  bool blocked(const Waiter& waiter) const;
  int blocked_count() const;
  bool block(const Event& event, double seconds);

  mutable std::mutex _mutex;
  std::condition_variable _changed;
  double _now;
  const Waits _waits;
  std::list<Waiter> _waiters;
};

}  // namespace pelorin
