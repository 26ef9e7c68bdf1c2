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
#include "support/line_capture.h"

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

}  // namespace pelorin::test
