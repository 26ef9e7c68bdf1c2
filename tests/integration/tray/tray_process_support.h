#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// What the tests that run the real pelorin executable share: where it is, a hermetic set-up for
// it, and reading its log.
namespace pelorin::testing {

inline std::filesystem::path pelorin_binary() {
  const char* dir = std::getenv("PELORIN_BINARY_DIR");
  return std::filesystem::path(dir ? dir : PELORIN_TEST_BINARY_DIR) / "src/tray_app/pelorin";
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// A private HOME, data folder (APPDATA) and runtime directory below dir, a config.json whose
// port is the given one, and the web services on a closed local port. The environment holds
// nothing else (no display unless the caller adds one).
inline std::vector<std::string> hermetic_tray_environment(const std::filesystem::path& dir,
                                                          const std::string& port) {
  std::filesystem::create_directories(dir / "appdata/Pelorin");
  std::filesystem::create_directories(dir / "run");
  std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
  std::ofstream(dir / "appdata/Pelorin/config.json") << "{\r\n  \"port\": \"" << port << "\"\r\n}";
  const std::string unreachable = "http://127.0.0.1:9";
  return {"APPDATA=" + (dir / "appdata").string(),
          "XDG_RUNTIME_DIR=" + (dir / "run").string(),
          "XDG_CONFIG_HOME=" + (dir / "config").string(),
          "HOME=" + dir.string(),
          "PELORIN_WEBSITE_URL=" + unreachable,
          "PELORIN_FORECAST_BASE_URL=" + unreachable,
          "PELORIN_GEOCODING_BASE_URL=" + unreachable,
          "PELORIN_GEOLOCATION_BASE_URL=" + unreachable,
          "PATH=/usr/bin:/bin"};
}

inline std::filesystem::path tray_log_path(const std::filesystem::path& dir) {
  return dir / "appdata/Pelorin/pelorin.log";
}

}  // namespace pelorin::testing
