#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace pelorin {

// Unbounded thread-safe FIFO of device command lines. Any thread puts; only the session loop
// takes. A listener (set by the running session) is told of every put so that a waiting loop
// can wake at once.
class CommandQueue {
 public:
  void put(std::string line);
  std::optional<std::string> try_get();
  bool empty() const;
  std::size_t size() const;
  void set_put_listener(std::function<void()> listener);

 private:
  mutable std::mutex _mutex;
  std::deque<std::string> _lines;
  std::function<void()> _listener;
};

}  // namespace pelorin
