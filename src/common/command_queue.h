#pragma once

#include <cstdint>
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
  // The line's number in the order of puts, from 1.
  std::uint64_t put(std::string line);
  std::optional<std::string> try_get();
  // How many lines were taken so far: line n has been taken once this is at least n.
  std::uint64_t taken() const;
  bool empty() const;
  std::size_t size() const;
  void set_put_listener(std::function<void()> listener);

 private:
  mutable std::mutex _mutex;
  std::deque<std::string> _lines;
  std::uint64_t _put = 0;
  std::uint64_t _taken = 0;
  std::function<void()> _listener;
};

}  // namespace pelorin
