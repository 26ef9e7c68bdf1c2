/*
 * Diverts printed lines into a vector while an object lives, then puts the earlier sink back.
 */
#pragma once

#include <string>
#include <vector>

#include "common/line_printer.h"

namespace pelorin::testing_support {

// Collects every printed message while alive.
class CapturedLines {
 public:
  CapturedLines() {
    _previous = set_line_sink([this](std::string_view line) { lines.emplace_back(line); });
  }
  // The installed sink captures this, so the object must stay in place.
  CapturedLines(const CapturedLines&) = delete;
  CapturedLines& operator=(const CapturedLines&) = delete;
  // Nested captures must end in reverse order, as each restores the sink it replaced.
  ~CapturedLines() { set_line_sink(std::move(_previous)); }

  bool contains(const std::string& line) const {
    for (const auto& l : lines) {
      if (l == line) {
        return true;
      }
    }
    return false;
  }
  std::size_t count_prefix(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& l : lines) {
      // With position 0, rfind matches only at the start: "ab" counts "abc", not "cab".
      n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return n;
  }

  std::vector<std::string> lines;

 private:
  LineSink _previous;
};

}  // namespace pelorin::testing_support
