/*
 * Locates and reads the metrics fixtures and records printed lines for assertions. Fixture paths
 * start at PELORIN_SOURCE_DIR, or at the working directory when that is unset.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/line_printer.h"

namespace pelorin::testing {

inline std::filesystem::path metrics_fixture(std::string_view name) {
  const char* root = std::getenv("PELORIN_SOURCE_DIR");
  return std::filesystem::path(root ? root : ".") / "tests" / "fixtures" / "metrics" /
         std::string(name);
}

inline std::string read_fixture(std::string_view name) {
  std::ifstream file(metrics_fixture(name), std::ios::binary);
  std::ostringstream content;
  // A file that failed to open inserts nothing, so the caller gets an empty string and no
  // exception.
  content << file.rdbuf();
  return content.str();
}

// Collects printed lines while alive.
class CapturedLines {
 public:
  CapturedLines() {
    // Installed in the body, once the mutex and the vector exist, because the sink uses both.
    _previous = set_line_sink([this](std::string_view line) {
      std::lock_guard guard(_mutex);
      _lines.emplace_back(line);
    });
  }
  ~CapturedLines() { set_line_sink(_previous); }
  std::vector<std::string> lines() const {
    std::lock_guard guard(_mutex);
    return _lines;
  }

 private:
  mutable std::mutex _mutex;
  std::vector<std::string> _lines;
  LineSink _previous;
};

}  // namespace pelorin::testing
