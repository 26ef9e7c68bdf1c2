/*
 * Locates and reads the weather fixture files, failing the test when one yields no text.
 */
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
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace pelorin::test {

// Without PELORIN_SOURCE_DIR the path is relative to the working directory.
inline std::string fixture_path(const std::string& name) {
  const char* root = std::getenv("PELORIN_SOURCE_DIR");
  return std::string(root != nullptr ? root : ".") + "/tests/fixtures/weather/" + name;
}

// An empty file counts as missing. The failure is not fatal, so the caller goes on with empty
// text.
inline std::string read_fixture(const std::string& name) {
  std::string text = read_file(fixture_path(name));
  if (text.empty()) {
    ADD_FAILURE() << "missing fixture " << name;
  }
  return text;
}

}  // namespace pelorin::test
