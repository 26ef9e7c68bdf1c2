#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <system_error>

namespace pelorin::test {

// A fresh directory under the system temp folder, removed with everything in it when the object
// goes.
class TempDir {
 public:
  TempDir() {
    std::random_device random;
    _path = std::filesystem::temp_directory_path() /
            ("pelorin-test-" + std::to_string(random()) + std::to_string(random()));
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

// The whole content of a file, empty when it cannot be read.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace pelorin::test
