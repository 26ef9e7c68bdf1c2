/*
 * Locates the tray tests' fixture files; the PELORIN_SOURCE_DIR environment variable, when set,
 * overrides the source directory fixed at build time.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace pelorin::test {

inline std::filesystem::path source_dir() {
  const char* dir = std::getenv("PELORIN_SOURCE_DIR");
  return dir ? std::filesystem::path(dir) : std::filesystem::path(PELORIN_TEST_SOURCE_DIR);
}

inline std::filesystem::path fixture(const std::string& name) {
  return source_dir() / "tests" / "fixtures" / "tray" / name;
}

}  // namespace pelorin::test
