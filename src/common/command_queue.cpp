/*
 * A mutex-guarded deque hands lines from the putting threads to their taker, with running totals
 * that let a putter match its line's number against taken().
 */
#include "common/command_queue.h"

namespace pelorin {

std::uint64_t CommandQueue::put(std::string line) {
  std::function<void()> listener;
  std::uint64_t number = 0;
  {
    std::lock_guard lock(_mutex);
    _lines.push_back(std::move(line));
    number = ++_put;
    listener = _listener;
  }
  // Called on the putting thread after the lock is released, so the listener may use this queue;
  // one copied just before a replacement can still run after it.
  if (listener) {
    listener();
  }
  return number;
}

std::optional<std::string> CommandQueue::try_get() {
  std::lock_guard lock(_mutex);
  if (_lines.empty()) {
    return std::nullopt;
  }
  std::string line = std::move(_lines.front());
  _lines.pop_front();
  ++_taken;
  return line;
}

std::uint64_t CommandQueue::taken() const {
  std::lock_guard lock(_mutex);
  return _taken;
}

bool CommandQueue::empty() const {
  std::lock_guard lock(_mutex);
  return _lines.empty();
}

std::size_t CommandQueue::size() const {
  std::lock_guard lock(_mutex);
  return _lines.size();
}

void CommandQueue::set_put_listener(std::function<void()> listener) {
  std::lock_guard lock(_mutex);
  _listener = std::move(listener);
}

}  // namespace pelorin
