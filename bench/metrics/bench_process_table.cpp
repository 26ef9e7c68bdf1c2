// Process table against the psutil reference table and against bare reads of /proc/PID/stat,
// in the daemon's own pattern (one table every 1.5 s, caches cold each time) and in a warm
// back-to-back loop; then the costs of the getters that the session thread calls. Figures that
// miss their goals are marked.
// Usage: bench_process_table [COLD_TABLES]   (default 12; each takes 1.5 s, for each contender)
// The psutil reference is psutil_table.py, looked for in $PELORIN_ANCHORS_DIR, then beside the
// clone (../shared/anchors); run with Debian's python3 and python3-psutil.
#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/line_printer.h"
#include "fakes/manual_clock.h"
#include "listener/metrics/background_sampler.h"
#include "listener/metrics/process_monitor.h"
#include "listener/metrics/resource_sampler.h"
#include "platform/process_snapshot.h"
#include "platform/system_counters.h"

namespace {

using Clock = std::chrono::steady_clock;
// Shared by the warm loop, the bare reads and the snapshot loop, and also passed to the psutil
// script as its argument for the warm run.
constexpr int TABLE_RUNS = 50;
constexpr int GETTER_CALLS = 20000;
// The daemon's sampler makes one table this often.
constexpr double DAEMON_TABLE_INTERVAL_SECONDS = 1.5;
constexpr int DEFAULT_COLD_TABLES = 12;
constexpr double GOAL_PSUTIL_RATIO = 8.0;  // at least this many times psutil's speed
constexpr double GOAL_BARE_RATIO = 1.2;    // at most this many times the bare reads
constexpr const char* MISSED = "  <-- MISSES ITS GOAL";

// Both values keep the unit of the samples, which main gives in milliseconds.
struct Figures {
  double median;
  double min;
};

// Takes the samples by value, so sorting leaves the caller's order alone. There must be at least
// one sample, since an empty vector has no front. With an even count the upper of the two middle
// values is the median: 12 samples give index 6, the seventh smallest.
Figures summarise(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples.front()};
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Where the reference may be, in the order looked at.
std::vector<std::filesystem::path> anchor_candidates() {
  std::vector<std::filesystem::path> candidates;
  // A variable that is set but empty counts as unset; otherwise the candidate would be a bare file
  // name, looked up in the current directory.
  if (const char* dir = std::getenv("PELORIN_ANCHORS_DIR"); dir != nullptr && *dir != '\0') {
    candidates.push_back(std::filesystem::path(dir) / "psutil_table.py");
  }
  candidates.push_back(std::filesystem::path(PELORIN_SOURCE_ROOT) / ".." / "shared" / "anchors" /
                       "psutil_table.py");
  return candidates;
}

std::optional<std::filesystem::path> find_anchor() {
  for (const auto& candidate : anchor_candidates()) {
    // With an error code, a candidate that cannot be examined counts as absent and the search goes
    // on, where the other overload would throw.
    std::error_code error;
    if (std::filesystem::is_regular_file(candidate, error)) {
      return candidate;
    }
  }
  return std::nullopt;
}

struct PsutilFigures {
  int processes = 0;
  double median_ms = 0;
  double min_ms = 0;
};

// Takes over the pipe, which must not be null: reads it to the end, then closes it, which waits
// for the child. The exit status is not looked at; success is judged by whether the figures can be
// parsed.
std::optional<PsutilFigures> parse_psutil(FILE* pipe) {
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) {
    output += buffer;
  }
  ::pclose(pipe);
  PsutilFigures figures;
  // Both commands merge stderr into the pipe, so warnings may come before the figures; the search
  // from the end finds the last "procs=".
  const auto at = output.rfind("procs=");
  // All three numbers must be read. A partial match is a failure too, and the whole output is
  // printed, so that a Python traceback is visible.
  if (at == std::string::npos ||
      std::sscanf(output.c_str() + at, "procs=%d median_ms=%lf min_ms=%lf", &figures.processes,
                  &figures.median_ms, &figures.min_ms) != 3) {
    std::printf("  psutil reference failed: %s\n", output.c_str());
    return std::nullopt;
  }
  return figures;
}

// The reference's own table() in the daemon's pattern: a pause, then one table.
std::optional<PsutilFigures> run_psutil_cold(const std::filesystem::path& anchor, int tables) {
  // The process id in the name keeps two benchmarks running at once from overwriting each other's
  // script.
  const auto script = std::filesystem::temp_directory_path() /
                      ("pelorin-bench-psutil-" + std::to_string(::getpid()) + ".py");
  // The script sets sys.argv to a count of 1 before loading the reference, then takes table() from
  // the globals that run_path returns, so whatever loading costs stays outside the timings. Its
  // median is picked at len//2, as summarise does. The stream is a temporary, so the file is
  // flushed and closed at the end of this statement, before Python opens it.
  std::ofstream(script) << "import runpy, sys, time\n"
                           "anchor = sys.argv[1]\n"
                           "sys.argv = [anchor, '1']\n"
                           "table = runpy.run_path(anchor)['table']\n"
                           "t = []\n"
                           "for _ in range("
                        << tables << "):\n    time.sleep(" << DAEMON_TABLE_INTERVAL_SECONDS
                        << ")\n"
                           "    s = time.perf_counter(); c = table(); "
                           "t.append(time.perf_counter() - s)\n"
                           "t.sort()\n"
                           "print(f'procs={c} median_ms={t[len(t)//2]*1000:.3f} "
                           "min_ms={t[0]*1000:.3f}')\n";
  const std::string command =
      "/usr/bin/python3 '" + script.string() + "' '" + anchor.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::optional<PsutilFigures> figures;
  if (pipe) {
    figures = parse_psutil(pipe);
  }
  // By now parse_psutil has waited for Python to exit, so the script is no longer needed. It is
  // removed even when popen failed, and a failed removal does not affect the figures.
  std::error_code ignored;
  std::filesystem::remove(script, ignored);
  return figures;
}

// The warm counterpart of run_psutil_cold: the reference runs as its own main program and must
// print the same "procs= median_ms= min_ms=" line for parse_psutil to accept it.
std::optional<PsutilFigures> run_psutil(const std::filesystem::path& anchor) {
  const std::string command =
      "/usr/bin/python3 '" + anchor.string() + "' " + std::to_string(TABLE_RUNS) + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) {
    return std::nullopt;
  }
  return parse_psutil(pipe);
}

// Mean cost of one call in microseconds.
double per_call_us(int calls, const std::function<void()>& call) {
  // One pair of clock reads spans the whole loop, so the clock's own cost is spread over the
  // calls; the indirect call through std::function stays in the mean. For example, 20000 calls in
  // 0.002 s give 0.1 us each.
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    call();
  }
  return seconds_since(start) / calls * 1e6;
}

#ifdef _WIN32
// No /proc here: no bare reads to compare with.
constexpr bool HAVE_PROC = false;
// Needed because main tests HAVE_PROC with a plain if, so the calls to this function must compile
// here as well.
std::size_t bare_stat_reads() {
  return 0;
}
#else
constexpr bool HAVE_PROC = true;
// The floor of any table: /proc/PID/stat of every process opened, read and closed, nothing
// parsed. Returns the number read.
std::size_t bare_stat_reads() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) {
    return 0;
  }
  std::size_t count = 0;
  // Holds the fixed parts and the longest name that fits in d_name, so snprintf never cuts a path
  // short.
  char path[sizeof "/proc//stat" + sizeof(dirent::d_name)];
  char text[1024];
  while (const dirent* entry = ::readdir(dir)) {
    // Process directories have numeric names; this passes over entries such as "self" and
    // "meminfo".
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
      continue;
    }
    std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    // A process may exit between readdir and open. It is left out of the count rather than ending
    // the scan.
    if (fd < 0) {
      continue;
    }
    // The process may also exit once its file is open, and then the read fails; only files that
    // gave some text are counted.
    if (::read(fd, text, sizeof text) > 0) {
      ++count;
    }
    ::close(fd);
  }
  ::closedir(dir);
  return count;
}
#endif

// Times a single call, so that main gets one sample per table and can take a median, where
// per_call_us gives only a mean.
double milliseconds_of(const std::function<void()>& call) {
  const auto start = Clock::now();
  call();
  return seconds_since(start) * 1e3;
}

void pause_as_the_daemon() {
  std::this_thread::sleep_for(std::chrono::duration<double>(DAEMON_TABLE_INTERVAL_SECONDS));
}

// The text is appended to a printed line, so a goal that is met adds nothing.
const char* verdict(bool met) {
  return met ? "" : MISSED;
}

}  // namespace

int main(int argc, char** argv) {
  // At least one table is made, because summarise needs a sample: "abc" is read as 0 and "-3" as
  // -3, and both become 1.
  const int cold_tables = argc > 1 ? std::max(1, std::atoi(argv[1])) : DEFAULT_COLD_TABLES;
  pelorin::set_line_sink([](std::string_view) {});  // start-up messages are not figures
  pelorin::ProcessMonitor monitor;
  pelorin::set_line_sink({});

  auto snapshot = pelorin::platform::make_process_snapshot();
  // Counted once, before the timed loops, for the heading only. Processes come and go, so it may
  // differ from the file count and from psutil's count.
  const std::size_t processes = snapshot->sample().size();

  // The daemon's pattern: each contender alone after a pause of the daemon's interval, the two
  // taking turns so that neither finds the other's work in the caches.
  std::vector<double> cold_ms;
  std::vector<double> cold_bare_ms;
  std::size_t rows = 0;
  std::size_t bare_count = 0;
  for (int i = 0; i < cold_tables; ++i) {
    // The pause lies outside the timed call, so only the table itself enters the sample.
    pause_as_the_daemon();
    cold_ms.push_back(
        milliseconds_of([&] { rows = monitor.collect_processes(false, true).size(); }));
    if (HAVE_PROC) {
      pause_as_the_daemon();
      cold_bare_ms.push_back(milliseconds_of([&] { bare_count = bare_stat_reads(); }));
    }
  }
  const auto cold = summarise(cold_ms);
  // Without /proc there are no samples to summarise. The zeros are placeholders and are never used
  // as a divisor, since the ratios are computed only under HAVE_PROC.
  const auto cold_bare = HAVE_PROC ? summarise(cold_bare_ms) : Figures{0, 0};

  std::vector<double> table_ms;
  table_ms.reserve(TABLE_RUNS);
  for (int i = 0; i < TABLE_RUNS; ++i) {
    table_ms.push_back(
        milliseconds_of([&] { rows = monitor.collect_processes(false, true).size(); }));
  }
  const auto ours = summarise(table_ms);
  std::vector<double> bare_ms;
  for (int i = 0; HAVE_PROC && i < TABLE_RUNS; ++i) {
    bare_ms.push_back(milliseconds_of([&] { bare_count = bare_stat_reads(); }));
  }
  const auto bare = HAVE_PROC ? summarise(bare_ms) : Figures{0, 0};
  std::vector<double> snapshot_ms;
  snapshot_ms.reserve(TABLE_RUNS);
  // Times the snapshot without ranking and formatting, so that its median beside the full table's
  // shows how much of the cost lies in gathering the processes.
  for (int i = 0; i < TABLE_RUNS; ++i) {
    snapshot_ms.push_back(milliseconds_of([&] { snapshot->sample(); }));
  }
  const auto snapshot_only = summarise(snapshot_ms);

  // Counts only the two cold ratios that have goals, against the bare reads and against psutil;
  // the warm figures are printed for information.
  int missed = 0;
  std::printf("process table (snapshot + rank + format of %zu rows), %zu processes\n", rows,
              processes);
  std::printf("  daemon's pattern (one table every %.1f s, %d tables):\n",
              DAEMON_TABLE_INTERVAL_SECONDS, cold_tables);
  std::printf("    pelorin          : median %.3f ms, min %.3f ms\n", cold.median, cold.min);
  if (HAVE_PROC) {
    // Lower is better here: 3.3 ms over 3.0 ms is 1.10x and meets the goal, 3.9 ms over 3.0 ms is
    // 1.30x and does not. The unrounded ratio is compared, so 1.204 prints as 1.20x and is still
    // marked.
    const double cold_bare_ratio = cold.median / cold_bare.median;
    std::printf("    bare stat reads  : median %.3f ms, min %.3f ms (%zu files)\n",
                cold_bare.median, cold_bare.min, bare_count);
    std::printf("    pelorin / bare   : %.2fx (goal <= %.1fx)%s\n", cold_bare_ratio,
                GOAL_BARE_RATIO, verdict(cold_bare_ratio <= GOAL_BARE_RATIO));
    missed += cold_bare_ratio <= GOAL_BARE_RATIO ? 0 : 1;
  } else {
    std::printf("    bare stat reads  : none on this system (no /proc)\n");
  }
  std::printf("  warm loop (%d tables back to back):\n", TABLE_RUNS);
  std::printf(
      "    pelorin          : median %.3f ms, min %.3f ms (snapshot alone: median %.3f ms)\n",
      ours.median, ours.min, snapshot_only.median);
  if (HAVE_PROC) {
    std::printf("    bare stat reads  : median %.3f ms, min %.3f ms\n", bare.median, bare.min);
    std::printf("    pelorin / bare   : %.2fx\n", ours.median / bare.median);
  }

  // A reference that is not found or fails to run leaves the count of missed goals unchanged.
  if (const auto anchor = find_anchor()) {
    std::printf("  psutil reference: %s\n", anchor->string().c_str());
    if (const auto psutil = run_psutil_cold(*anchor, cold_tables)) {
      // The other way up from the bare ratio, so higher is better: psutil at 24 ms against 2 ms
      // gives 12.0x, above the goal of 8.
      const double ratio = psutil->median_ms / cold.median;
      std::printf(
          "    daemon's pattern: psutil median %.3f ms, min %.3f ms (%d processes); "
          "pelorin %.1fx faster (goal >= %.0fx)%s\n",
          psutil->median_ms, psutil->min_ms, psutil->processes, ratio, GOAL_PSUTIL_RATIO,
          verdict(ratio >= GOAL_PSUTIL_RATIO));
      missed += ratio >= GOAL_PSUTIL_RATIO ? 0 : 1;
    }
    if (const auto psutil = run_psutil(*anchor)) {
      std::printf(
          "    warm loop       : psutil median %.3f ms, min %.3f ms; pelorin %.1fx "
          "faster\n",
          psutil->median_ms, psutil->min_ms, psutil->median_ms / ours.median);
    }
  } else {
    std::printf("  psutil reference psutil_table.py NOT FOUND, looked in:");
    for (const auto& candidate : anchor_candidates()) {
      std::printf(" %s", candidate.string().c_str());
    }
    std::printf("; the psutil comparison is left out (set PELORIN_ANCHORS_DIR)\n");
  }

  // Getters of the session thread.
  pelorin::ResourceSampler resources;
  auto counters = pelorin::platform::make_system_counters();
  auto manual = std::make_shared<pelorin::ManualClock>();
  // Driven by a clock that moves only when told to, so the benchmark decides when the cached
  // figure has grown old.
  pelorin::ResourceSampler uncached(counters, manual);
  std::printf("session-thread getters (mean per call)\n");
  std::printf("  get_cpu_percent (cached)   : %.3f us\n",
              per_call_us(GETTER_CALLS, [&] { resources.get_cpu_percent(); }));
  std::printf("  get_cpu_percent (read)     : %.3f us\n", per_call_us(2000, [&] {
                // Moving the clock on by a second before each call makes the sampler read the
                // counters again instead of answering from its cache. The cost of the advance is
                // part of the printed mean.
                manual->advance(1.0);
                uncached.get_cpu_percent();
              }));
  std::printf("  get_ram_percent            : %.3f us\n",
              per_call_us(2000, [&] { resources.get_ram_percent(); }));

  // Silences messages while the sampler starts and makes its first table, so that they do not land
  // among the figures.
  pelorin::set_line_sink([](std::string_view) {});
  auto sampler = pelorin::BackgroundSampler::create(false);
  sampler->start();
  sampler->set_process_enabled(true);
  sampler->set_stats_enabled(true);
  sampler->set_temps_enabled(true);
  // Waits until a first process table is published, so that the row getter is timed on real rows.
  // After 10 s the benchmark goes on regardless, and the printed row count shows what there was.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (sampler->get_process_version() == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pelorin::set_line_sink({});
  std::printf("  get_process_rows (%zu rows) : %.3f us\n", sampler->get_process_rows().size(),
              per_call_us(GETTER_CALLS, [&] { sampler->get_process_rows(); }));
  std::printf("  get_process_version        : %.3f us\n",
              per_call_us(GETTER_CALLS, [&] { sampler->get_process_version(); }));
  std::printf("  get_temperatures           : %.3f us\n",
              per_call_us(GETTER_CALLS, [&] { sampler->get_temperatures(); }));
  std::printf("  get_gpu_load               : %.3f us\n",
              per_call_us(GETTER_CALLS, [&] { sampler->get_gpu_load(); }));
  std::printf("  get_network_percent        : %.3f us\n",
              per_call_us(GETTER_CALLS, [&] { sampler->get_network_percent(); }));
  // Stopped only after the last getter is timed, so the figures are taken with the background
  // sampler still running, as the session thread would find it.
  sampler->stop();
  if (missed > 0) {
    std::printf("%d figure(s) MISS their goals (marked above)\n", missed);
  } else {
    std::printf("every figure with a goal meets it\n");
  }
  // Missed goals do not change the exit status; a script that wants to act on them has to read the
  // output.
  return 0;
}
