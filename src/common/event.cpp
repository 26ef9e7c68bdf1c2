/*
 * Combines a flag for waiting threads with callbacks for those that cannot block on it, each under
 * its own mutex. Setting raises the flag and wakes waiters before it runs the callbacks, while
 * subscribing registers before it looks at the flag, so a set in between is not missed.
 */
#include "common/event.h"

#include <chrono>
#include <utility>

namespace pelorin {

Event::Subscription::Subscription(Subscription&& other) noexcept
    : _event(std::exchange(other._event, nullptr)), _id(other._id) {}

Event::Subscription& Event::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    // Emptying the source leaves one owner of the id, so it is unsubscribed once.
    _event = std::exchange(other._event, nullptr);
    _id = other._id;
  }
  return *this;
}

Event::Subscription::~Subscription() {
  reset();
}

void Event::Subscription::reset() {
  if (_event != nullptr) {
    // This blocks while callbacks run, so a callback must not destroy a Subscription to the same
    // event.
    _event->unsubscribe(_id);
    _event = nullptr;
  }
}

void Event::set() {
  {
    std::lock_guard lock(_mutex);
    _flag = true;
  }
  _cond.notify_all();
  std::lock_guard lock(_callbacks_mutex);
  for (const auto& [id, callback] : _callbacks) {
    callback();
  }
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
  // Zero or less only polls the flag.
  if (timeout_seconds <= 0) {
    return _flag;
  }
  return _cond.wait_for(lock, std::chrono::duration<double>(timeout_seconds),
                        [this] { return _flag; });
}

void Event::wait() const {
  std::unique_lock lock(_mutex);
  _cond.wait(lock, [this] { return _flag; });
}

Event::Subscription Event::on_set(std::function<void()> callback) const {
  int id = 0;
  {
    std::lock_guard lock(_callbacks_mutex);
    id = _next_id++;
    _callbacks.emplace(id, callback);
  }
  if (is_set()) {
    callback();
  }
  return Subscription(this, id);
}

void Event::unsubscribe(int id) const {
  std::lock_guard lock(_callbacks_mutex);
  _callbacks.erase(id);
}

}  // namespace pelorin
