#pragma once

#include <condition_variable>
#include <mutex>

namespace pelorin {

// A set/clear flag that threads can wait on (stop, reconnect and wake-up signals).
class Event {
 public:
  void set();
  void clear();
  bool is_set() const;
  // Waits until the event is set or the time-out (seconds) passes; returns whether it is set.
  bool wait(double timeout_seconds) const;
  void wait() const;

 private:
  mutable std::mutex _mutex;
  mutable std::condition_variable _cond;
  bool _flag = false;
};

}  // namespace pelorin
