// pelorin connected to the virtual board, first idle (splash screen, nothing requested), then
// on the Process List screen (process table and loads): wake-ups per second, CPU share of one
// core, anonymous memory and peak RSS, and the time from Ctrl-C to the end of the process.
// Usage: bench_tray_idle [SECONDS]   (the measured window of each screen, default 20)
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

#include "support/proc_footprint.h"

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

constexpr double GOAL_CPU_PERCENT = 1.0;
constexpr double GOAL_RSS_MB = 60.0;
constexpr double SETTLE_SECONDS = 2.0;

struct Screen {
  const char* title;
  const char* board_name;  // the virtual board's --screen
};

// One tray against one board showing one screen; false when it never connected.
bool run_screen(const fs::path& build, const Screen& screen, double seconds) {
  const fs::path pelorin = build / "src/tray_app/pelorin";
  const fs::path board = build / "tools/virtual-board/pelorin-virtual-board";
  const fs::path tmp =
      fs::temp_directory_path() / ("pelorin-bench-idle-" + std::to_string(getpid()));
  fs::create_directories(tmp / "appdata/Pelorin");
  fs::create_directories(tmp / "run");
  fs::permissions(tmp / "run", fs::perms::owner_all);
  const fs::path link = tmp / "board";
  const pid_t board_pid =
      spawn({board.string(), "--link", link.string(), "--screen", screen.board_name, "--quiet"},
            {"PATH=/usr/bin:/bin"});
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
    std::this_thread::sleep_for(std::chrono::duration<double>(SETTLE_SECONDS));
    const auto footprint = pelorin::bench::measure_footprint(pid, seconds);
    std::printf("pelorin %s for %.0f s\n", screen.title, footprint.window_seconds);
    pelorin::bench::print_footprint(footprint,
                                    {std::nullopt, GOAL_CPU_PERCENT, std::nullopt, GOAL_RSS_MB});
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
        "  exit while connected: %.0f ms from Ctrl-C to the end of the process, status %d "
        "(goal about 1 s)\n",
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - exit_start)
            .count(),
        WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  } else {
    std::printf("  pelorin did not end within 5 s of Ctrl-C\n");
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  std::fflush(stdout);
  kill(board_pid, SIGTERM);
  waitpid(board_pid, nullptr, 0);
  fs::remove_all(tmp);
  return connected;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
  const fs::path build = PELORIN_BENCH_BINARY_DIR;
  bool fine =
      run_screen(build, {"connected and idle (splash screen, no stream on)", "splash"}, seconds);
  fine = run_screen(build, {"on the Process List screen (process table and loads)", "process"},
                    seconds) &&
         fine;
  return fine ? 0 : 1;
}
