/*
 * Swaps the process's line sink for one that stores each line under a mutex and wakes waiters,
 * then puts the earlier sink back on destruction. Readers work on copies or wait on the condition
 * variable, so printing threads can keep adding lines. Nested captures must end in reverse order,
 * since each one restores the sink it found.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/line_printer.h"
#include "common/trace.h"

namespace pelorin::test {

// Collects the printed lines while it lives, from any thread; with TRACING, trace lines too.
class LineCapture {
 public:
  enum Tracing { NO_TRACING, TRACING };

  explicit LineCapture(Tracing tracing = NO_TRACING) {
    if (tracing == TRACING) {
      // exchange() returns the old flag, which the destructor writes back.
      _was_verbose = VERBOSE.exchange(true);
    }
    _tracing = tracing == TRACING;
    _previous = set_line_sink([this](std::string_view line) {
      {
        std::lock_guard lock(_mutex);
        _lines.emplace_back(line);
      }
      _changed.notify_all();
    });
  }
  ~LineCapture() {
    set_line_sink(std::move(_previous));
    if (_tracing) {
      VERBOSE = _was_verbose;
    }
  }
  // The installed sink holds this, so the object must stay at one address.
  LineCapture(const LineCapture&) = delete;
  LineCapture& operator=(const LineCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(_mutex);
    return _lines;
  }

  std::vector<std::string> starting_with(const std::string& prefix) const {
    std::vector<std::string> found;
    // lines() takes the non-recursive mutex itself, so it must not be held here.
    for (const std::string& line : lines()) {
      if (line.rfind(prefix, 0) == 0) {
        found.push_back(line);
      }
    }
    return found;
  }

  int count_prefix(const std::string& prefix) const {
    return static_cast<int>(starting_with(prefix).size());
  }

  // The first line starting with the prefix, waiting up to the time-out for it.
  std::optional<std::string> wait_for(const std::string& prefix, double timeout_seconds = 10.0,
                                      std::size_t occurrence = 1) {
    std::unique_lock lock(_mutex);
    std::optional<std::string> found;
    // Every wake-up rescans from the first line, so lines captured before the call count too. With
    // occurrence 2 and lines "a1", "b", "a2", prefix "a" yields "a2".
    _changed.wait_for(lock, std::chrono::duration<double>(timeout_seconds), [&] {
      std::size_t seen = 0;
      for (const std::string& line : _lines) {
        if (line.rfind(prefix, 0) == 0 && ++seen == occurrence) {
          found = line;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  mutable std::mutex _mutex;
  std::condition_variable _changed;
  std::vector<std::string> _lines;
  LineSink _previous;
  bool _tracing = false;
  bool _was_verbose = false;
};

}  // namespace pelorin::test
