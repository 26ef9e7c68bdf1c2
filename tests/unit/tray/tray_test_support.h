#pragma once

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

namespace pelorin::test {

// A fresh directory under the system temp folder, removed when the object goes.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    _path = std::filesystem::temp_directory_path() /
            ("pelorin-tray-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(_path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(_path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return _path; }

 private:
  std::filesystem::path _path;
};

inline std::filesystem::path source_dir() {
  const char* dir = std::getenv("PELORIN_SOURCE_DIR");
  return dir ? std::filesystem::path(dir) : std::filesystem::path(PELORIN_TEST_SOURCE_DIR);
}

inline std::filesystem::path fixture(const std::string& name) {
  return source_dir() / "tests" / "fixtures" / "tray" / name;
}

}  // namespace pelorin::test
