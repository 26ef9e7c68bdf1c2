#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/line_printer.h"

namespace pelorin::test {

inline std::string fixture_path(const std::string& name) {
  const char* root = std::getenv("PELORIN_SOURCE_DIR");
  return std::string(root != nullptr ? root : ".") + "/tests/fixtures/weather/" + name;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string read_fixture(const std::string& name) {
  const std::string text = read_file(fixture_path(name));
  if (text.empty()) {
    ADD_FAILURE() << "missing fixture " << name;
  }
  return text;
}

// A fresh directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::random_device random;
    _path = std::filesystem::temp_directory_path() /
            ("pelorin-weather-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(_path);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(_path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return _path; }

 private:
  std::filesystem::path _path;
};

// Sets an environment variable for the life of the object (each test runs in a process of its
// own, so nothing leaks between tests either way).
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : _name(std::move(name)) {
    if (const char* old = std::getenv(_name.c_str())) {
      _old = old;
    }
    apply(value);
  }
  ~ScopedEnv() { apply(_old); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(_name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(_name.c_str());
    }
  }
  std::string _name;
  std::optional<std::string> _old;
};

// Collects the printed lines; waits for a line with a given start.
class LineCapture {
 public:
  LineCapture() {
    _previous = set_line_sink([this](std::string_view line) {
      {
        std::lock_guard lock(_mutex);
        _lines.emplace_back(line);
      }
      _changed.notify_all();
    });
  }
  ~LineCapture() { set_line_sink(std::move(_previous)); }
  LineCapture(const LineCapture&) = delete;
  LineCapture& operator=(const LineCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(_mutex);
    return _lines;
  }

  std::vector<std::string> starting_with(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const std::string& line : lines()) {
      if (line.rfind(prefix, 0) == 0) {
        found.push_back(line);
      }
    }
    return found;
  }

  // The first line starting with the prefix, waiting up to the time-out for it.
  std::optional<std::string> wait_for(const std::string& prefix, double timeout_seconds = 10.0,
                                      std::size_t occurrence = 1) {
    std::unique_lock lock(_mutex);
    std::optional<std::string> found;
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
};

}  // namespace pelorin::test
