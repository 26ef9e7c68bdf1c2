// Whole-process runs of pelorin-daemon against the virtual board: first connected but idle (the
// splash screen, no stream on), then on its busiest screen (process list and loads). Prints for
// each the daemon's wake-ups per second (voluntary context switches of all its threads), its CPU
// share, its anonymous memory and peak resident memory, and on the busy screen the board-side
// latency from a stream request to the stream's first line.
// Usage: bench_daemon_run [SECONDS [PROBE_SECONDS]]   (defaults 60 and 0.25; a probe interval of
// 0 measures the busy screen without the extra stream requests)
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
#include <optional>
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
constexpr double GOAL_RSS_MB = 10.0;
constexpr double GOAL_P99_MS = 5.0;
constexpr double GOAL_IDLE_WAKEUPS_PER_SECOND = 10.0;
constexpr double GOAL_IDLE_CPU_PERCENT = 0.1;
constexpr double GOAL_BUSY_CPU_PERCENT = 0.5;
constexpr double GOAL_ANON_MB = 4.0;
constexpr double SETTLE_SECONDS = 5.0;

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

// Voluntary context switches summed over every thread of the process: each one is a wake-up
// after a wait.
long long voluntary_switches(pid_t pid) {
  long long total = 0;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        total += std::stoll(line.substr(24));
      }
    }
  }
  return total;
}

// "Anonymous:" of /proc/<pid>/smaps_rollup (heap and stacks) in MB.
double anonymous_mb(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(rollup, line)) {
    if (line.rfind("Anonymous:", 0) == 0) {
      return std::stod(line.substr(10)) / 1024.0;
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

struct Scenario {
  const char* title;
  int screen_id;
  double probe_seconds;
  double goal_cpu_percent;
  std::optional<double> goal_wakeups;
};

// One daemon against one board showing one screen; false when the run failed.
bool run_scenario(const fs::path& binary, const Scenario& scenario, double seconds,
                  const fs::path& dir) {
  fs::create_directories(dir / "home/.config");
  pelorin::board::BoardOptions options;
  options.link_path = (dir / "board").string();
  options.screen_id = scenario.screen_id;
  options.toggle_seconds = scenario.probe_seconds;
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
    return false;
  }

  if (!board.wait_for_connection(true, 30.0)) {
    std::fprintf(stderr, "the daemon never opened the board\n");
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return false;
  }
  // Start-up (sensor probing, the first process snapshots) is not the steady state.
  std::this_thread::sleep_for(std::chrono::duration<double>(SETTLE_SECONDS));
  const double cpu_start = cpu_seconds(pid);
  const long long switches_start = voluntary_switches(pid);
  const double wall_start = board_clock();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double cpu_used = cpu_seconds(pid) - cpu_start;
  const long long switches = voluntary_switches(pid) - switches_start;
  const double wall = board_clock() - wall_start;
  const double rss = status_mb(pid, "VmHWM");
  const double anon = anonymous_mb(pid);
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
  const double cpu_percent = 100.0 * cpu_used / wall;
  const double wakeups = static_cast<double>(switches) / wall;
  std::printf("pelorin-daemon %s for %.0f s, %s\n", scenario.title, wall,
              audio > 0 ? "with a PulseAudio server on a null sink"
                        : "without an audio server (the volume poll keeps trying to reach one)");
  if (scenario.goal_wakeups) {
    std::printf("  wake-ups: %.1f per second (goal <= %.0f)\n", wakeups, *scenario.goal_wakeups);
  } else {
    std::printf("  wake-ups: %.1f per second\n", wakeups);
  }
  std::printf("  CPU: %.3f s = %.2f %% of one core (goal <= %.1f %%)\n", cpu_used, cpu_percent,
              scenario.goal_cpu_percent);
  std::printf(
      "  anonymous memory (heap and stacks): %.2f MB (goal <= %.0f MB); peak RSS (VmHWM) %.1f "
      "MB (goal < %.0f MB), %.1f MB of it mapped files now\n",
      anon, GOAL_ANON_MB, rss, GOAL_RSS_MB, rss_file);
  if (scenario.probe_seconds > 0) {
    std::vector<double> latencies;
    if (auto it = summary.latencies.find("STAT"); it != summary.latencies.end()) {
      latencies = it->second;
    }
    const double p50 = pelorin::board::percentile(latencies, 0.5) * 1000;
    const double p99 = pelorin::board::percentile(latencies, 0.99) * 1000;
    std::printf(
        "  stream request -> first line: p50 %.2f ms, p99 %.2f ms over %zu requests "
        "(goal p99 < %.0f ms)\n",
        p50, p99, latencies.size(), GOAL_P99_MS);
  }
  std::printf("  lines %ld, heartbeats %ld, grammar violations %zu, exit status %d\n",
              summary.lines, summary.heartbeats, summary.violations.size(),
              WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  for (const auto& violation : summary.violations) {
    std::printf("    %s\n", violation.c_str());
  }
  std::fflush(stdout);
  return summary.violations.empty();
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
  const std::vector<Scenario> scenarios = {
      {"connected and idle (splash screen, no stream on)", 1, 0.0, GOAL_IDLE_CPU_PERCENT,
       GOAL_IDLE_WAKEUPS_PER_SECOND},
      {"on the Process List screen (process table and loads)", 5, probe_seconds,
       GOAL_BUSY_CPU_PERCENT, std::nullopt},
  };
  bool fine = true;
  for (std::size_t i = 0; i < scenarios.size(); ++i) {
    fine = run_scenario(binary, scenarios[i], seconds, dir / std::to_string(i)) && fine;
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return fine ? 0 : 1;
}
