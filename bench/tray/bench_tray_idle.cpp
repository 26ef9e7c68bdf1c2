// pelorin connected to the virtual board, idle: CPU share of one core and peak RSS.
// Goals: under 1 % of one core, under 60 MB.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<char*> argv;
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env)
    envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// utime + stime of the process in seconds.
double cpu_seconds(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15)
      ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long status_kib(pid_t pid, const std::string& key) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0)
      return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

}  // namespace

int main() {
  const fs::path build = PELORIN_BENCH_BINARY_DIR;
  const fs::path pelorin = build / "src/tray_app/pelorin";
  const fs::path board = build / "tools/virtual-board/pelorin-virtual-board";
  const fs::path tmp =
      fs::temp_directory_path() / ("pelorin-bench-idle-" + std::to_string(getpid()));
  fs::create_directories(tmp / "appdata/Pelorin");
  fs::create_directories(tmp / "run");
  fs::permissions(tmp / "run", fs::perms::owner_all);
  const fs::path link = tmp / "board";
  const pid_t board_pid =
      spawn({board.string(), "--link", link.string(), "--quiet"}, {"PATH=/usr/bin:/bin"});
  for (int i = 0; i < 100 && !fs::exists(link); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::ofstream(tmp / "appdata/Pelorin/config.json")
      << "{\r\n  \"port\": \"" << link.string() << "\"\r\n}";
  const std::string off = "http://127.0.0.1:9";
  const pid_t pid = spawn({pelorin.string()},
                          {"QT_QPA_PLATFORM=offscreen", "APPDATA=" + (tmp / "appdata").string(),
                           "XDG_RUNTIME_DIR=" + (tmp / "run").string(), "HOME=" + tmp.string(),
                           "PELORIN_WEBSITE_URL=" + off, "PELORIN_FORECAST_BASE_URL=" + off,
                           "PELORIN_GEOCODING_BASE_URL=" + off,
                           "PELORIN_GEOLOCATION_BASE_URL=" + off, "PATH=/usr/bin:/bin"});
  bool connected = false;
  for (int i = 0; i < 200 && !connected; ++i) {
    connected = read_file(tmp / "appdata/Pelorin/pelorin.log").find("Connected to ESP32 on") !=
                std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!connected) {
    std::printf("pelorin did not connect to the virtual board\n");
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(2));  // start-up work settles
    constexpr double WINDOW_SECONDS = 10.0;
    const double cpu0 = cpu_seconds(pid);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(WINDOW_SECONDS));
    const double cpu1 = cpu_seconds(pid);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("idle CPU while connected: %.2f %% of one core over %.0f s (goal < 1 %%)\n",
                100.0 * (cpu1 - cpu0) / wall, wall);
    std::printf("peak RSS (VmHWM): %.1f MB, current RSS: %.1f MB (goal < 60 MB)\n",
                static_cast<double>(status_kib(pid, "VmHWM")) / 1024.0,
                static_cast<double>(status_kib(pid, "VmRSS")) / 1024.0);
  }
  // Ctrl-C is an Exit: the time until the process has ended.
  const auto exit_start = std::chrono::steady_clock::now();
  kill(pid, SIGINT);
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 1000 && !ended; ++i) {
    ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (ended) {
    std::printf(
        "exit while connected: %.0f ms from Ctrl-C to the end of the process, status %d "
        "(goal about 1 s)\n",
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - exit_start)
            .count(),
        WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  } else {
    std::printf("pelorin did not end within 5 s of Ctrl-C\n");
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  kill(board_pid, SIGTERM);
  waitpid(board_pid, nullptr, 0);
  fs::remove_all(tmp);
  return connected ? 0 : 1;
}
