#include "common/event.h"

#include <chrono>

namespace pelorin {

void Event::set() {
  {
    std::lock_guard lock(_mutex);
    _flag = true;
  }
  _cond.notify_all();
}

void Event::clear() {
  std::lock_guard lock(_mutex);
  _flag = false;
}

bool Event::is_set() const {
  std::lock_guard lock(_mutex);
  return _flag;
}

bool Event::wait(double timeout_seconds) const {
  std::unique_lock lock(_mutex);
  if (timeout_seconds <= 0) {
    return _flag;
  }
  return _cond.wait_for(lock, std::chrono::duration<double>(timeout_seconds), [this] { return _flag; });
}

void Event::wait() const {
  std::unique_lock lock(_mutex);
  _cond.wait(lock, [this] { return _flag; });
}

}  // namespace pelorin
