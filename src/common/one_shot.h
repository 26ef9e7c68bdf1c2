#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace pelorin {

// A result that one thread delivers once, a value or an exception, and other threads wait for
// with a bound. Shared through std::shared_ptr by the deliverer and the waiters, so a waiter may
// stop waiting and go away while the deliverer still runs. The first delivery wins.
template <typename T = void>
class OneShot {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  // False when a result was delivered already (this one is dropped).
  template <typename... Args>
  bool set_value(Args&&... args) {
    std::lock_guard lock(_mutex);
    if (_delivered_locked()) {
      return false;
    }
    _value.emplace(std::forward<Args>(args)...);
    _changed.notify_all();
    return true;
  }

  bool set_exception(std::exception_ptr error) {
    std::lock_guard lock(_mutex);
    if (_delivered_locked()) {
      return false;
    }
    _error = std::move(error);
    _changed.notify_all();
    return true;
  }

  // Nobody waits any more (a time-out, a stop): waiters return at once, and the deliverer may
  // watch abandoned_flag() to give up early. A later delivery is still taken and then dropped.
  void abandon() {
    std::lock_guard lock(_mutex);
    _abandoned.store(true);
    _changed.notify_all();
  }

  bool abandoned() const { return _abandoned.load(); }
  const std::atomic<bool>& abandoned_flag() const { return _abandoned; }

  bool ready() const {
    std::lock_guard lock(_mutex);
    return _delivered_locked();
  }

  // True once the result is there; false when the time-out passed or abandon() came first.
  bool wait_for(double timeout_seconds) const {
    std::unique_lock lock(_mutex);
    _changed.wait_for(lock, std::chrono::duration<double>(timeout_seconds),
                      [this] { return _delivered_locked() || _abandoned.load(); });
    return _delivered_locked();
  }

  // Waits without a bound for the result or abandon(); true when the result is there.
  bool wait() const {
    std::unique_lock lock(_mutex);
    _changed.wait(lock, [this] { return _delivered_locked() || _abandoned.load(); });
    return _delivered_locked();
  }

  // The delivered value, moved out (so call it once), or the delivered exception rethrown.
  // Before a delivery it throws std::logic_error.
  T take() {
    std::unique_lock lock(_mutex);
    if (_error) {
      std::exception_ptr error = _error;
      lock.unlock();
      std::rethrow_exception(error);
    }
    if (!_value) {
      throw std::logic_error("no result has been delivered yet");
    }
    if constexpr (!std::is_void_v<T>) {
      return std::move(*_value);
    }
  }

 private:
  bool _delivered_locked() const { return _value.has_value() || _error != nullptr; }

  mutable std::mutex _mutex;
  mutable std::condition_variable _changed;
  std::optional<Value> _value;
  std::exception_ptr _error;
  std::atomic<bool> _abandoned{false};
};

}  // namespace pelorin
