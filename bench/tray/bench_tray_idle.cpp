// pelorin connected to the virtual board, idle (splash screen, nothing requested) and on the
// Process List screen (process table and loads), each with a PulseAudio server on a null sink as
// a desktop has one and without any audio server. For each: wake-ups per second (in all and by
// thread), CPU share of one core, anonymous memory, PSS and RSS, and the time from Ctrl-C to the
// end of the process. Figures that miss their goals are marked.
// Usage: bench_tray_idle [SECONDS]   (the measured window of each run, default 20)
// BENCH_NO_AUDIO_SERVER=1 skips the runs with the audio server.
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
#include "support/thread_wakeups.h"

// Runs each scenario from scratch: an optional audio server, then the virtual board, then the
// tray, each a child process with an explicit environment. Readiness is seen only through the file
// system, by polling for the audio socket, the board's link and a line in the tray's log. The
// start order matters, since the tray's config names the link and its environment names the
// socket. While the tray is measured from /proc, this process just sleeps. Scenarios run one after
// another and share the count of missed goals, which is reported but leaves the exit code alone; a
// tray that never connects makes it 1.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so the tray's log can be polled before it
// exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The child gets exactly env and inherits no variables from the benchmark. The pointer arrays
// borrow the callers' strings, which need to live only until posix_spawnp returns. An error ends
// the whole benchmark, so a returned pid needs no check.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const auto& e : env)
    envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The protocol's floor is the heartbeat every 2 s: 0.5 wake-ups per second.
constexpr double GOAL_IDLE_WAKEUPS_PER_SECOND = 1.0;
// Higher than the idle goal because this screen has the process table and loads to deliver.
constexpr double GOAL_BUSY_WAKEUPS_PER_SECOND = 4.0;
// Of one core: in a 20 s window, 1 % is 0.2 s of CPU time.
constexpr double GOAL_CPU_PERCENT = 1.0;
// Compared with the peak (VmHWM), so a spike during start-up counts although it lies before the
// window.
constexpr double GOAL_RSS_MB = 60.0;
// Waited after the connection, so that start-up work stays out of the wake-up and CPU figures.
constexpr double SETTLE_SECONDS = 2.0;

struct Screen {
  const char* title;
  const char* board_name;  // the virtual board's --screen
  bool audio_server;
  double goal_wakeups;
};

// PulseAudio on a null sink with its socket in dir; -1 when it does not start.
pid_t start_audio_server(const fs::path& dir) {
  // run_screen builds the same path again for PULSE_SERVER; the two must stay equal.
  const fs::path socket = dir / "pulse-native";
  fs::create_directories(dir / "pulse-runtime");
  fs::permissions(dir / "pulse-runtime", fs::perms::owner_all, fs::perm_options::replace);
  // With -n no default script is loaded, so the server has just these two modules. It stays in the
  // foreground so that this pid is the one to kill and wait for, and without an idle timeout so
  // that it outlasts periods with no client.
  const pid_t pid =
      spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
             "--disallow-exit",
             "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket.string(),
             "--load=module-null-sink sink_name=bench"},
            {"PATH=/usr/bin:/bin", "HOME=" + dir.string(),
             "XDG_RUNTIME_DIR=" + (dir / "pulse-runtime").string()});
  // Up to 100 x 50 ms, about 5 s, for the socket to appear.
  for (int i = 0; i < 100 && !fs::exists(socket); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!fs::exists(socket)) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

// One tray against one board showing one screen; false when it never connected. Adds the
// figures that missed their goals to *missed.
bool run_screen(const fs::path& build, const Screen& screen, double seconds, int* missed) {
  const fs::path pelorin = build / "src/tray_app/pelorin";
  const fs::path board = build / "tools/virtual-board/pelorin-virtual-board";
  // The pid keeps simultaneous benchmarks apart. Scenarios of one process reuse the name, so each
  // removes the folder when it is done.
  const fs::path tmp =
      fs::temp_directory_path() / ("pelorin-bench-idle-" + std::to_string(getpid()));
  fs::create_directories(tmp / "appdata/Pelorin");
  fs::create_directories(tmp / "run");
  fs::permissions(tmp / "run", fs::perms::owner_all);
  // -1 stands both for a server that failed and for one not wanted; the check below tells them
  // apart by screen.audio_server.
  const pid_t audio = screen.audio_server ? start_audio_server(tmp / "audio") : -1;
  if (screen.audio_server && audio < 0) {
    std::printf("PulseAudio did not start (is pulseaudio installed?): \"%s\" left out\n",
                screen.title);
    // A scenario left out counts as success, so a machine without a working audio server can still
    // exit with 0.
    fs::remove_all(tmp);
    return true;
  }
  const fs::path link = tmp / "board";
  const pid_t board_pid =
      spawn({board.string(), "--link", link.string(), "--screen", screen.board_name, "--quiet"},
            {"PATH=/usr/bin:/bin"});
  // On a timeout the run goes on; a board without its link then shows up as a tray that does not
  // connect.
  for (int i = 0; i < 100 && !fs::exists(link); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The temporary stream is closed at the end of this statement, so the config is complete on disk
  // before the tray starts.
  std::ofstream(tmp / "appdata/Pelorin/config.json")
      << "{\r\n  \"port\": \"" << link.string() << "\"\r\n}";
  // A local port on which normally nothing listens: web requests fail at once and neither the
  // network nor a remote answer disturbs the figures.
  const std::string off = "http://127.0.0.1:9";
  std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen",
                                  "APPDATA=" + (tmp / "appdata").string(),
                                  "XDG_RUNTIME_DIR=" + (tmp / "run").string(),
                                  "HOME=" + tmp.string(),
                                  "PELORIN_WEBSITE_URL=" + off,
                                  "PELORIN_FORECAST_BASE_URL=" + off,
                                  "PELORIN_GEOCODING_BASE_URL=" + off,
                                  "PELORIN_GEOLOCATION_BASE_URL=" + off,
                                  "PATH=/usr/bin:/bin"};
  // Only a scenario with a server names its socket. The scratch XDG_RUNTIME_DIR keeps the tray
  // from finding the desktop's own server there in the others.
  if (audio > 0) {
    env.push_back("PULSE_SERVER=unix:" + (tmp / "audio/pulse-native").string());
  }
  const pid_t pid = spawn({pelorin.string()}, env);
  bool connected = false;
  // Up to 200 x 50 ms, about 10 s. The whole log is read again each time, which is cheap while it
  // is short.
  for (int i = 0; i < 200 && !connected; ++i) {
    connected = read_file(tmp / "appdata/Pelorin/pelorin.log").find("Connected to ESP32 on") !=
                std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!connected) {
    std::printf("pelorin did not connect to the virtual board\n");
  } else {
    std::this_thread::sleep_for(std::chrono::duration<double>(SETTLE_SECONDS));
    // The per-thread readings enclose the footprint's window but are divided by its length, so
    // their sum can come out slightly above the total rate.
    const auto threads_before = pelorin::bench::read_thread_switches(pid);
    const auto footprint = pelorin::bench::measure_footprint(pid, seconds);
    const auto threads_after = pelorin::bench::read_thread_switches(pid);
    // The goals below are positional, in the order of FootprintGoals: wake-ups, CPU, anonymous
    // memory (shown without a goal), peak RSS.
    std::printf("pelorin %s for %.0f s\n", screen.title, footprint.window_seconds);
    *missed += pelorin::bench::print_footprint(
        footprint, {screen.goal_wakeups, GOAL_CPU_PERCENT, std::nullopt, GOAL_RSS_MB});
    pelorin::bench::print_thread_wakeups(threads_before, threads_after, footprint.window_seconds);
  }
  // Ctrl-C is an Exit: the time until the process has ended.
  const auto exit_start = std::chrono::steady_clock::now();
  kill(pid, SIGINT);
  int status = 0;
  bool ended = false;
  // At least 1000 x 5 ms = 5 s. With WNOHANG, waitpid returns 0 while the tray runs and its pid
  // once it has ended, so the time is exact to about 5 ms.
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
  // The board is stopped only after the tray has ended; earlier, the exit would no longer be timed
  // with a live connection.
  kill(board_pid, SIGTERM);
  waitpid(board_pid, nullptr, 0);
  if (audio > 0) {
    kill(audio, SIGTERM);
    waitpid(audio, nullptr, 0);
  }
  fs::remove_all(tmp);
  return connected;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
  const fs::path build = PELORIN_BENCH_BINARY_DIR;
  // Only the variable's presence counts: a value of 0 skips the audio runs too.
  const bool audio = std::getenv("BENCH_NO_AUDIO_SERVER") == nullptr;
  std::vector<Screen> screens;
  for (const bool with_audio : {true, false}) {
    if (with_audio && !audio) {
      continue;
    }
    screens.push_back({with_audio ? "connected and idle (splash screen, no stream on), with a "
                                    "PulseAudio server"
                                  : "connected and idle (splash screen, no stream on), without "
                                    "an audio server",
                       "splash", with_audio, GOAL_IDLE_WAKEUPS_PER_SECOND});
    screens.push_back({with_audio ? "on the Process List screen (process table and loads), with "
                                    "a PulseAudio server"
                                  : "on the Process List screen (process table and loads), "
                                    "without an audio server",
                       "process", with_audio, GOAL_BUSY_WAKEUPS_PER_SECOND});
  }
  bool fine = true;
  int missed = 0;
  for (const Screen& screen : screens) {
    // run_screen stands on the left of && so that it still runs after an earlier scenario has
    // failed.
    fine = run_screen(build, screen, seconds, &missed) && fine;
  }
  if (missed > 0) {
    std::printf("%d figure(s) MISS their goals (marked above)\n", missed);
  } else {
    std::printf("every figure meets its goal\n");
  }
  return fine ? 0 : 1;
}
