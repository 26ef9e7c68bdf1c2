// Whole-process run of pelorin-daemon against the virtual board on its busiest screen (process
// list and loads). Prints the daemon's CPU share, its peak resident memory and the board-side
// latency from a stream request to the stream's first line.
// Usage: bench_daemon_run [SECONDS [PROBE_SECONDS]]   (defaults 60 and 0.25; a probe interval of
// 0 measures the CPU share without the extra stream requests)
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board_report.h"
#include "virtual_board.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using pelorin::board::board_clock;

constexpr double LATENCY_PROBE_SECONDS = 0.25;
constexpr double GOAL_CPU_PERCENT = 1.0;
constexpr double GOAL_RSS_MB = 10.0;
constexpr double GOAL_P99_MS = 5.0;

double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) {
    return 0;
  }
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int index = 3; fields >> field && index <= 15; ++index) {
    if (index >= 14) {
      ticks += std::stod(field);
    }
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A "Name:   123 kB" figure of /proc/<pid>/status in MB.
double status_mb(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) {
      return std::stod(line.substr(name.size() + 1)) / 1024.0;
    }
  }
  return 0;
}

pid_t spawn(const std::vector<std::string>& argv_texts, const std::vector<std::string>& env_texts,
            const std::string& log) {
  std::vector<std::string> args_copy = argv_texts;
  std::vector<std::string> env_copy = env_texts;
  std::vector<char*> args;
  for (auto& text : args_copy) {
    args.push_back(text.data());
  }
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& text : env_copy) {
    envp.push_back(text.data());
  }
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int error = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

// A desktop has an audio server; without one the volume poll keeps trying to reach it. Starts
// PulseAudio on a null sink in the temp dir when it is installed; -1 when not.
pid_t start_audio_server(const fs::path& dir, const std::vector<std::string>& env) {
  const fs::path socket = dir / "pulse-native";
  fs::create_directories(dir / "pulse-runtime");
  fs::permissions(dir / "pulse-runtime", fs::perms::owner_all, fs::perm_options::replace);
  std::vector<std::string> pulse_env = env;
  pulse_env.push_back("XDG_RUNTIME_DIR=" + (dir / "pulse-runtime").string());
  const pid_t pid =
      spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
             "--disallow-exit",
             "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket.string(),
             "--load=module-null-sink sink_name=bench"},
            pulse_env, (dir / "pulseaudio.log").string());
  for (int i = 0; pid > 0 && i < 100 && !fs::exists(socket); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (pid > 0 && !fs::exists(socket)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

fs::path daemon_binary(const char* self) {
  // bench/daemon/bench_daemon_run -> src/listener/console/pelorin-daemon in the same build.
  return fs::absolute(self).parent_path().parent_path().parent_path() /
         "src/listener/console/pelorin-daemon";
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  const double probe_seconds = argc > 2 ? std::atof(argv[2]) : LATENCY_PROBE_SECONDS;
  const fs::path binary = daemon_binary(argv[0]);
  if (!fs::exists(binary)) {
    std::fprintf(stderr, "pelorin-daemon not found at %s\n", binary.c_str());
    return 1;
  }
  const fs::path dir = fs::temp_directory_path() / ("pelorin-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "home/.config");

  pelorin::board::BoardOptions options;
  options.link_path = (dir / "board").string();
  options.screen_id = 5;  // Process List: process table and loads
  options.toggle_seconds = probe_seconds;
  options.toggle_streams = {pelorin::board::Stream::stats};
  options.keep_lines = false;
  pelorin::board::VirtualBoard board(options);
  board.start();

  std::vector<std::string> env_texts = {"HOME=" + (dir / "home").string(),
                                        "XDG_CONFIG_HOME=" + (dir / "home/.config").string(),
                                        "PELORIN_GEOLOCATION_BASE_URL=http://127.0.0.1:9",
                                        "PELORIN_FORECAST_BASE_URL=http://127.0.0.1:9",
                                        "PELORIN_GEOCODING_BASE_URL=http://127.0.0.1:9"};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    if (text.rfind("HOME=", 0) != 0 && text.rfind("XDG_CONFIG_HOME=", 0) != 0 &&
        text.rfind("PULSE_SERVER=", 0) != 0 && text.rfind("XDG_RUNTIME_DIR=", 0) != 0) {
      env_texts.push_back(text);
    }
  }
  const bool with_audio = std::getenv("BENCH_NO_AUDIO_SERVER") == nullptr;
  const pid_t audio = with_audio ? start_audio_server(dir, env_texts) : -1;
  if (audio > 0) {
    env_texts.push_back("PULSE_SERVER=unix:" + (dir / "pulse-native").string());
  }
  const pid_t pid = spawn({binary.string(), "--port", *options.link_path}, env_texts,
                          (dir / "daemon.log").string());
  if (pid < 0) {
    std::perror("posix_spawn");
    return 1;
  }

  if (!board.wait_for_connection(true, 30.0)) {
    std::fprintf(stderr, "the daemon never opened the board\n");
    ::kill(pid, SIGKILL);
    return 1;
  }
  // Start-up (sensor probing, the first process snapshots) is not the steady state.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const double cpu_start = cpu_seconds(pid);
  const double wall_start = board_clock();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double cpu_used = cpu_seconds(pid) - cpu_start;
  const double wall = board_clock() - wall_start;
  const double rss = status_mb(pid, "VmHWM");
  const double rss_anon = status_mb(pid, "RssAnon");
  const double rss_file = status_mb(pid, "RssFile");
  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  board.stop();
  if (audio > 0) {
    ::kill(audio, SIGTERM);
    ::waitpid(audio, nullptr, 0);
  }

  const auto summary = board.summary();
  std::vector<double> latencies;
  if (auto it = summary.latencies.find("STAT"); it != summary.latencies.end()) {
    latencies = it->second;
  }
  const double cpu_percent = 100.0 * cpu_used / wall;
  const double p50 = pelorin::board::percentile(latencies, 0.5) * 1000;
  const double p99 = pelorin::board::percentile(latencies, 0.99) * 1000;
  std::printf("pelorin-daemon on the Process List screen for %.0f s, %s\n", wall,
              audio > 0 ? "with a PulseAudio server on a null sink"
                        : "without an audio server (the volume poll keeps trying to reach one)");
  std::printf("  CPU: %.3f s = %.2f %% of one core (goal < %.0f %%)\n", cpu_used, cpu_percent,
              GOAL_CPU_PERCENT);
  std::printf(
      "  peak RSS (VmHWM): %.1f MB (goal < %.0f MB); now %.1f MB own (anonymous) + %.1f MB "
      "mapped files (shared libraries)\n",
      rss, GOAL_RSS_MB, rss_anon, rss_file);
  std::printf(
      "  stream request -> first line: p50 %.2f ms, p99 %.2f ms over %zu requests "
      "(goal p99 < %.0f ms)\n",
      p50, p99, latencies.size(), GOAL_P99_MS);
  std::printf("  lines %ld, heartbeats %ld, grammar violations %zu, exit status %d\n",
              summary.lines, summary.heartbeats, summary.violations.size(),
              WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  for (const auto& violation : summary.violations) {
    std::printf("    %s\n", violation.c_str());
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return summary.violations.empty() ? 0 : 1;
}
