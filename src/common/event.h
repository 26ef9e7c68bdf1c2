#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

namespace pelorin {

// A set/clear flag that threads can wait on (stop, reconnect and wake-up signals).
class Event {
 public:
  // Keeps a callback subscribed to set() until it is destroyed; after the destructor has
  // returned, the callback is not running and will not run again.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(const Event* event, int id) : _event(event), _id(id) {}
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

   private:
    void reset();
    const Event* _event = nullptr;
    int _id = 0;
  };

  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  void clear();
  bool is_set() const;
  // Waits until the event is set or the time-out (seconds) passes; returns whether it is set.
  bool wait(double timeout_seconds) const;
  void wait() const;
  // Calls callback on the setting thread at every set(), and at once when the event is set
  // already (a set() racing the subscription may call it twice). It must be quick and must not
  // subscribe to or set this event itself.
  [[nodiscard]] Subscription on_set(std::function<void()> callback) const;

 private:
  void unsubscribe(int id) const;

  mutable std::mutex _mutex;
  mutable std::condition_variable _cond;
  bool _flag = false;
  // Held while callbacks run, so an unsubscribe waits for a running callback to end.
  mutable std::mutex _callbacks_mutex;
  mutable std::map<int, std::function<void()>> _callbacks;
  mutable int _next_id = 1;
};

}  // namespace pelorin
