// Whole-process runs of pelorin-daemon against the virtual board: connected but idle (the splash
// screen, no stream on) and on its busiest screen (Process List: process table and loads), each
// with a PulseAudio server on a null sink (as a desktop has one) and without any audio server.
// Prints for each the daemon's wake-ups per second (voluntary context switches) in all and by
// thread, its CPU share, its anonymous memory, PSS and RSS; figures that miss their goals are
// marked. A last run on the busy screen requests a stream again and again and prints the
// board-side latency from a request to the stream's first line.
// Usage: bench_daemon_run [SECONDS [PROBE_SECONDS]]   (defaults 60 and 0.25; a probe interval of
// 0 leaves out the latency run)
// BENCH_NO_AUDIO_SERVER=1 leaves out the runs with an audio server.
//        bench_daemon_run --soak-minutes N [--sample-seconds S]
//   a soak on the busy screen instead: anonymous memory and RSS sampled every S seconds
//   (default 60), then their first, last and largest value.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "board_report.h"
#include "support/proc_footprint.h"
#include "support/spawn_logged.h"
#include "support/thread_wakeups.h"
#include "virtual_board.h"

// Starts the real daemon against a virtual board in its own temp directory, reads its cost from
// outside through its process id, and prints the figures. A run object owns the board, the
// optional audio server and the daemon; its constructor starts them in that order and its finish()
// ends the daemon first. The normal mode builds one such run for the idle screen and one for the
// busy screen, while the soak mode keeps a single run and samples memory. Readings need the living
// process, so they come before finish(), and the board's summary is taken after it. The exit code
// reflects connection failures and grammar violations, not missed goals.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using pelorin::board::board_clock;

constexpr double LATENCY_PROBE_SECONDS = 0.25;
constexpr double GOAL_P99_MS = 5.0;
// The protocol's floor is the heartbeat every 2 s: 0.5 wake-ups per second.
constexpr double GOAL_IDLE_WAKEUPS_PER_SECOND = 1.0;
constexpr double GOAL_IDLE_CPU_PERCENT = 0.1;
constexpr double GOAL_BUSY_WAKEUPS_PER_SECOND = 4.0;
constexpr double GOAL_BUSY_CPU_PERCENT = 0.3;
// The daemon's own heap and stacks; its RSS and PSS are mostly shared libraries, no goal there.
constexpr double GOAL_ANON_MB = 4.0;
// Both modes sleep this long between the connection and the first reading, so it comes on top of
// the requested time.
constexpr double SETTLE_SECONDS = 5.0;

// A desktop has an audio server. Starts PulseAudio on a null sink in the temp dir; -1 when it
// cannot start (not installed, or it failed: see pulseaudio.log in the run's folder).
pid_t start_audio_server(const fs::path& dir, const std::vector<std::string>& env) {
  // DaemonRun builds the same path again for PULSE_SERVER, so the two must stay equal.
  const fs::path socket = dir / "pulse-native";
  fs::create_directories(dir / "pulse-runtime");
  // Replacing the permissions gives the owner alone access, whatever the umask left on the new
  // directory.
  fs::permissions(dir / "pulse-runtime", fs::perms::owner_all, fs::perm_options::replace);
  // The addition goes into a copy, so the daemon, which is started from the caller's list, does
  // not get this runtime directory.
  std::vector<std::string> pulse_env = env;
  pulse_env.push_back("XDG_RUNTIME_DIR=" + (dir / "pulse-runtime").string());
  // With -n the default configuration script is not loaded, so the two modules given here make up
  // the setup. Staying in the foreground keeps the returned pid that of the server itself, which
  // finish() later signals and waits for. The idle time of -1 stops it from quitting while it has
  // no client.
  const pid_t pid = pelorin::bench::spawn_logged(
      {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
       "--disallow-exit",
       "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket.string(),
       "--load=module-null-sink sink_name=bench"},
      pulse_env, (dir / "pulseaudio.log").string());
  // The socket file shows that the server is listening. 100 tries of 50 ms give it about 5 s; a
  // failed spawn skips the wait.
  for (int i = 0; pid > 0 && i < 100 && !fs::exists(socket); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (pid > 0 && !fs::exists(socket)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // By now the late server has been killed and reaped, so the caller has nothing to clean up and
    // simply runs without audio.
    return -1;
  }
  return pid;
}

struct Scenario {
  const char* title;
  int screen_id;
  double probe_seconds;
  bool with_audio;
  std::optional<double> goal_cpu_percent;
  std::optional<double> goal_wakeups;
};

// One daemon against one board showing one screen, with an audio server when one can start.
class DaemonRun {
 public:
  DaemonRun(const fs::path& binary, const Scenario& scenario, const fs::path& dir)
      : _board(board_options(scenario, dir)) {
    fs::create_directories(dir / "home/.config");
    _board.start();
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
    _audio = scenario.with_audio ? start_audio_server(dir, env_texts) : -1;
    _with_audio = _audio > 0;
    if (scenario.with_audio && !_with_audio) {
      std::fprintf(stderr, "PulseAudio did not start (see %s)\n", (dir / "pulseaudio.log").c_str());
      return;
    }
    if (_with_audio) {
      env_texts.push_back("PULSE_SERVER=unix:" + (dir / "pulse-native").string());
    } else {
      // A session's runtime folder without an audio server in it.
      fs::create_directories(dir / "run");
      fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
      env_texts.push_back("XDG_RUNTIME_DIR=" + (dir / "run").string());
    }
    _pid = pelorin::bench::spawn_logged({binary.string(), "--port", _board.port_path()}, env_texts,
                                        (dir / "daemon.log").string());
    if (_pid < 0) {
      std::perror("posix_spawn");
      return;
    }
    _connected = _board.wait_for_connection(true, 30.0);
    if (!_connected) {
      std::fprintf(stderr, "the daemon never opened the board\n");
    }
  }
  DaemonRun(const DaemonRun&) = delete;
  DaemonRun& operator=(const DaemonRun&) = delete;
  ~DaemonRun() { finish(); }

  bool connected() const { return _connected; }
  pid_t pid() const { return _pid; }
  bool with_audio() const { return _with_audio; }

  // Ctrl-C to the daemon; its exit status, or -1.
  int finish() {
    // Only a connected daemon gets the chance to shut down in order; one that never connected is
    // killed, so that the wait below cannot hang on it. The board and the audio server are still
    // there while the daemon shuts down.
    if (_pid > 0) {
      ::kill(_pid, _connected ? SIGINT : SIGKILL);
      int status = 0;
      ::waitpid(_pid, &status, 0);
      // Once reaped, the pid may be given to another process, so it must not be signalled again.
      _pid = -1;
      // A daemon ended by a signal has no exit code and is reported as -1, the same as one that
      // never started.
      _exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    _board.stop();
    if (_audio > 0) {
      ::kill(_audio, SIGTERM);
      ::waitpid(_audio, nullptr, 0);
      _audio = -1;
    }
    return _exit_status;
  }

  pelorin::board::BoardSummary summary() const { return _board.summary(); }

 private:
  // Static, because it runs in the initialiser of _board, before the other members have been set.
  static pelorin::board::BoardOptions board_options(const Scenario& scenario, const fs::path& dir) {
    pelorin::board::BoardOptions options;
    options.link_path = (dir / "board").string();
    options.screen_id = scenario.screen_id;
    // The board repeats its extra stream request at this interval, which yields the latency
    // samples.
    options.toggle_seconds = scenario.probe_seconds;
    options.toggle_streams = {pelorin::board::Stream::stats};
    // The report reads only the summary, not the single lines.
    options.keep_lines = false;
    return options;
  }

  pelorin::board::VirtualBoard _board;
  pid_t _audio = -1;
  bool _with_audio = false;
  pid_t _pid = -1;
  bool _connected = false;
  int _exit_status = -1;
};

const char* audio_text(bool with_audio) {
  return with_audio ? "with a PulseAudio server on a null sink" : "without an audio server";
}

// The board's verdict on what the daemon sent; false on a grammar violation.
bool print_board_summary(const pelorin::board::BoardSummary& summary, int exit_status) {
  std::printf("  lines %ld, heartbeats %ld, grammar violations %zu, exit status %d\n",
              summary.lines, summary.heartbeats, summary.violations.size(), exit_status);
  for (const auto& violation : summary.violations) {
    std::printf("    %s\n", violation.c_str());
  }
  // Shows the finished scenario at once even when the output goes to a pipe or a file.
  std::fflush(stdout);
  return summary.violations.empty();
}

// One measured window on one screen; false when the run failed. Adds the figures that missed
// their goals to *missed.
bool run_scenario(const fs::path& binary, const Scenario& scenario, double seconds,
                  const fs::path& dir, int* missed) {
  DaemonRun run(binary, scenario, dir);
  if (!run.connected()) {
    return false;
  }
  // Start-up (sensor probing, the first process snapshots) is not the steady state.
  std::this_thread::sleep_for(std::chrono::duration<double>(SETTLE_SECONDS));
  const auto threads_before = pelorin::bench::read_thread_switches(run.pid());
  const auto footprint = pelorin::bench::measure_footprint(run.pid(), seconds);
  const auto threads_after = pelorin::bench::read_thread_switches(run.pid());
  const int exit_status = run.finish();
  const auto summary = run.summary();

  std::printf("pelorin-daemon %s for %.0f s, %s\n", scenario.title, footprint.window_seconds,
              audio_text(run.with_audio()));
  *missed += pelorin::bench::print_footprint(
      footprint, {scenario.goal_wakeups, scenario.goal_cpu_percent, GOAL_ANON_MB, std::nullopt});
  pelorin::bench::print_thread_wakeups(threads_before, threads_after, footprint.window_seconds);
  if (scenario.probe_seconds > 0) {
    std::vector<double> latencies;
    if (auto it = summary.latencies.find("STAT"); it != summary.latencies.end()) {
      latencies = it->second;
    }
    const double p50 = pelorin::board::percentile(latencies, 0.5) * 1000;
    const double p99 = pelorin::board::percentile(latencies, 0.99) * 1000;
    const bool miss = latencies.empty() || p99 > GOAL_P99_MS;
    *missed += miss ? 1 : 0;
    std::printf(
        "  stream request -> first line: p50 %.2f ms, p99 %.2f ms over %zu requests "
        "(goal p99 <= %.0f ms)%s\n",
        p50, p99, latencies.size(), GOAL_P99_MS, miss ? pelorin::bench::MISSED : "");
  }
  return print_board_summary(summary, exit_status);
}

// The minute counts from the end of the settling time, not from the daemon's start.
struct MemorySample {
  double minute = 0;
  double anonymous_mb = 0;
  double rss_mb = 0;
};

// A long run on one screen: memory every sample_seconds, so that growth shows.
bool run_soak(const fs::path& binary, const Scenario& scenario, double minutes,
              double sample_seconds, const fs::path& dir) {
  DaemonRun run(binary, scenario, dir);
  if (!run.connected()) {
    return false;
  }
  std::printf("pelorin-daemon soak %s for %.1f min, %s; memory every %.0f s\n", scenario.title,
              minutes, audio_text(run.with_audio()), sample_seconds);
  std::this_thread::sleep_for(std::chrono::duration<double>(SETTLE_SECONDS));
  // Baselines for the whole soak. CPU time and context switches are running totals since the
  // process started, so only the differences at the end describe the soak.
  const double start = pelorin::bench::monotonic_seconds();
  const double cpu_start = pelorin::bench::cpu_seconds(run.pid());
  const long long switches_start = pelorin::bench::voluntary_switches(run.pid());
  std::vector<MemorySample> samples;
  // Each deadline is the previous one plus the interval, not "now plus the interval", so the time
  // spent sampling does not add up. If a 60 s sample takes 0.1 s, the next sleep is 59.9 s. The
  // first deadline is the start itself, giving a sample at minute 0, and a missed deadline sleeps
  // 0 s.
  for (double next = start;; next += sample_seconds) {
    std::this_thread::sleep_for(
        std::chrono::duration<double>(std::max(0.0, next - pelorin::bench::monotonic_seconds())));
    const double elapsed = pelorin::bench::monotonic_seconds() - start;
    samples.push_back({elapsed / 60.0, pelorin::bench::anonymous_mb(run.pid()),
                       pelorin::bench::status_mb(run.pid(), "VmRSS")});
    std::printf("  %6.1f min: anonymous %.2f MB, RSS %.2f MB\n", samples.back().minute,
                samples.back().anonymous_mb, samples.back().rss_mb);
    std::fflush(stdout);
    // Checked after the sample, so there is at least one. The half second keeps a wake-up just
    // short of the end from costing another interval. The end falls on a sample: 1 minute at 45 s
    // intervals samples at 0, 45 and 90 s and stops there.
    if (elapsed >= minutes * 60.0 - 0.5) {
      break;
    }
  }
  // The rates are divided by the time that really passed, which can exceed the requested minutes.
  const double wall = pelorin::bench::monotonic_seconds() - start;
  const double cpu = pelorin::bench::cpu_seconds(run.pid()) - cpu_start;
  const long long switches = pelorin::bench::voluntary_switches(run.pid()) - switches_start;
  // The kernel keeps this peak itself, so it also shows a spike between two samples, and one from
  // start-up.
  const double peak_rss = pelorin::bench::status_mb(run.pid(), "VmHWM");
  const int exit_status = run.finish();

  // Takes a pointer to a member, so that one loop serves both memory columns.
  const auto max_of = [&](double MemorySample::*field) {
    double best = 0;
    for (const auto& sample : samples) {
      best = std::max(best, sample.*field);
    }
    return best;
  };
  std::printf("  anonymous memory: first %.2f MB, last %.2f MB, max %.2f MB\n",
              samples.front().anonymous_mb, samples.back().anonymous_mb,
              max_of(&MemorySample::anonymous_mb));
  std::printf("  RSS: first %.2f MB, last %.2f MB, max %.2f MB; peak RSS (VmHWM) %.2f MB\n",
              samples.front().rss_mb, samples.back().rss_mb, max_of(&MemorySample::rss_mb),
              peak_rss);
  std::printf("  over the soak: %.2f %% of one core, %.1f wake-ups per second\n",
              100.0 * cpu / wall, static_cast<double>(switches) / wall);
  return print_board_summary(run.summary(), exit_status);
}

// A value in soak_minutes is what selects the soak mode.
struct Options {
  double seconds = 60.0;
  double probe_seconds = LATENCY_PROBE_SECONDS;
  std::optional<double> soak_minutes;
  double sample_seconds = 60.0;
};

// Gives nothing on bad usage. "30 0" means 30 s windows without probes; "--soak-minutes 10" leaves
// the sample interval at 60 s.
std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  // Plain arguments fill these slots from left to right.
  std::vector<double*> positional = {&options.seconds, &options.probe_seconds};
  std::size_t next_positional = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    // A flag at the very end has no value; it fails this test and the next one, and so ends as bad
    // usage.
    if ((argument == "--soak-minutes" || argument == "--sample-seconds") && i + 1 < argc) {
      const double value = std::atof(argv[++i]);
      // Also turns away text, for which atof returns 0.
      if (value <= 0) {
        return std::nullopt;
      }
      if (argument == "--soak-minutes") {
        options.soak_minutes = value;
      } else {
        options.sample_seconds = value;
      }
    } else if (argument.rfind("--", 0) != 0 && next_positional < positional.size()) {
      *positional[next_positional++] = std::atof(argument.c_str());
    } else {
      // Reached by an unknown flag, a flag without its value, or a third plain argument.
      return std::nullopt;
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: bench_daemon_run [SECONDS [PROBE_SECONDS]]\n"
                 "       bench_daemon_run --soak-minutes N [--sample-seconds S]\n");
    return 2;
  }
  const fs::path binary = pelorin::bench::daemon_beside(argv[0]);
  if (!fs::exists(binary)) {
    std::fprintf(stderr, "pelorin-daemon not found at %s\n", binary.c_str());
    return 1;
  }
  const fs::path dir = fs::temp_directory_path() / ("pelorin-bench-" + std::to_string(::getpid()));
  const bool audio = std::getenv("BENCH_NO_AUDIO_SERVER") == nullptr;
  const char* const idle_title = "connected and idle (splash screen, no stream on)";
  const char* const busy_title = "on the Process List screen (process table and loads)";
  std::vector<Scenario> scenarios;
  for (const bool with_audio : {true, false}) {
    if (with_audio && !audio) {
      continue;
    }
    scenarios.push_back(
        {idle_title, 1, 0.0, with_audio, GOAL_IDLE_CPU_PERCENT, GOAL_IDLE_WAKEUPS_PER_SECOND});
    scenarios.push_back(
        {busy_title, 5, 0.0, with_audio, GOAL_BUSY_CPU_PERCENT, GOAL_BUSY_WAKEUPS_PER_SECOND});
  }
  bool fine = true;
  int missed = 0;
  if (options->soak_minutes) {
    // No extra stream requests: a soak measures the screen as a user leaves it.
    const Scenario soak = {busy_title, 5, 0.0, audio, std::nullopt, std::nullopt};
    fine = run_soak(binary, soak, *options->soak_minutes, options->sample_seconds, dir / "soak");
  } else {
    int index = 0;
    for (const Scenario& scenario : scenarios) {
      const fs::path run_dir = dir / ("run" + std::to_string(++index));
      fine = run_scenario(binary, scenario, options->seconds, run_dir, &missed) && fine;
    }
    if (options->probe_seconds > 0) {
      // Stream requests every probe interval: a latency figure, not a resting one.
      const Scenario probed = {"on the Process List screen, a stats stream request every probe",
                               5,
                               options->probe_seconds,
                               audio,
                               std::nullopt,
                               std::nullopt};
      fine = run_scenario(binary, probed, options->seconds, dir / "latency", &missed) && fine;
    }
    if (missed > 0) {
      std::printf("%d figure(s) MISS their goals (marked above)\n", missed);
    } else {
      std::printf("every figure meets its goal\n");
    }
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return fine ? 0 : 1;
}
