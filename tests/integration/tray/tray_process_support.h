#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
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

// Starts the real pelorin with exactly this environment, its console output discarded (the
// tests read its log file); -1 when it cannot start.
inline pid_t spawn_tray(std::vector<std::string> env) {
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& entry : env) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);
  std::string path = pelorin_binary().string();
  char* argv[] = {path.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// SIGTERM, then waits for the end; true once the tray has ended within the time-out.
inline bool end_tray(pid_t pid, double seconds) {
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

inline std::filesystem::path tray_log_path(const std::filesystem::path& dir) {
  return dir / "appdata/Pelorin/pelorin.log";
}

}  // namespace pelorin::testing
