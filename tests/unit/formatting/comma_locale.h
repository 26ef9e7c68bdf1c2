#pragma once

// A locale with "," as its decimal point (de_DE.UTF-8), compiled from the locale sources into a
// private folder, so that the formatters and the programs can be run under it on a machine
// that has no such system locale. LOCPATH points the C library at the folder.

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace pelorin::test {

inline constexpr const char* COMMA_LOCALE_NAME = "de_DE.UTF-8";

class CommaLocaleFolder {
 public:
  CommaLocaleFolder() {
    std::random_device random;
    _path = std::filesystem::temp_directory_path() /
            ("pelorin-locale-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(_path);
    const std::string command = "localedef -i de_DE -f UTF-8 '" +
                                (_path / COMMA_LOCALE_NAME).string() + "' >/dev/null 2>&1";
    // localedef may warn (non-zero status) and still write a usable locale: the files decide.
    [[maybe_unused]] const int status = std::system(command.c_str());
    _ok = std::filesystem::exists(_path / COMMA_LOCALE_NAME / "LC_NUMERIC");
  }
  ~CommaLocaleFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(_path, ignored);
  }
  CommaLocaleFolder(const CommaLocaleFolder&) = delete;
  CommaLocaleFolder& operator=(const CommaLocaleFolder&) = delete;

  bool ok() const { return _ok; }
  // The value for LOCPATH.
  std::string locpath() const { return _path.string(); }

 private:
  std::filesystem::path _path;
  bool _ok = false;
};

// What printf makes of 6.7 with one decimal under the current C locale.
inline std::string printf_one_decimal(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// Switches this process to the comma locale, as QApplication's setlocale(LC_ALL, "") does under
// LANG=de_DE.UTF-8, and back to "C" at the end.
class ScopedCommaLocale {
 public:
  explicit ScopedCommaLocale(const CommaLocaleFolder& folder) {
    ::setenv("LOCPATH", folder.locpath().c_str(), 1);
    _active = std::setlocale(LC_ALL, COMMA_LOCALE_NAME) != nullptr;
  }
  ~ScopedCommaLocale() {
    std::setlocale(LC_ALL, "C");
    ::unsetenv("LOCPATH");
  }
  ScopedCommaLocale(const ScopedCommaLocale&) = delete;
  ScopedCommaLocale& operator=(const ScopedCommaLocale&) = delete;

  bool active() const { return _active; }

 private:
  bool _active = false;
};

}  // namespace pelorin::test
