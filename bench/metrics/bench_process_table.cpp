// Process table against the psutil reference table, and the costs of the getters that the
// session thread calls.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
// Also passed to the psutil script as its argument, so both sides are asked for the same number of
// runs.
constexpr int TABLE_RUNS = 50;
// The cheap getters need many calls, because the total is divided by this count. The two
// ResourceSampler getters timed at 2000 calls use their own figure.
constexpr int GETTER_CALLS = 20000;

struct Figures {
  double median;
  double min;
};

// Takes the samples by value because it sorts them. The list must not be empty. For an even count
// the median is the upper of the two middle values: with 50 samples it is index 25, the 26th
// smallest.
Figures summarise(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples.front()};
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The first candidate that is a regular file wins. The error_code overload turns a missing or
// unreadable path into a plain false, so the search moves on instead of throwing.
std::optional<std::filesystem::path> find_anchor() {
  const std::vector<std::filesystem::path> candidates = {
      "/work/shared/anchors/psutil_table.py",
      std::filesystem::path(PELORIN_SOURCE_ROOT) / ".." / "shared" / "anchors" / "psutil_table.py"};
  for (const auto& candidate : candidates) {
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

// Runs the script through the shell and reads its output to the end before parsing. Stderr is
// merged in, so the message printed on a failure includes what Python complained about.
std::optional<PsutilFigures> run_psutil(const std::filesystem::path& anchor) {
  const std::string command =
      "/usr/bin/python3 '" + anchor.string() + "' " + std::to_string(TABLE_RUNS) + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) {
    return std::nullopt;
  }
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) {
    output += buffer;
  }
  ::pclose(pipe);
  PsutilFigures figures;
  // Parsing starts at the marker, so warnings printed before it do no harm. A line such as
  // "procs=312 median_ms=18.5 min_ms=17.9" fills all three fields; fewer than three conversions
  // count as a failure.
  const auto at = output.find("procs=");
  if (at == std::string::npos ||
      std::sscanf(output.c_str() + at, "procs=%d median_ms=%lf min_ms=%lf", &figures.processes,
                  &figures.median_ms, &figures.min_ms) != 3) {
    std::printf("psutil reference failed: %s\n", output.c_str());
    return std::nullopt;
  }
  return figures;
}

// Mean cost of one call in microseconds.
double per_call_us(int calls, const std::function<void()>& call) {
  // One pair of clock readings spans the whole loop, which spreads their cost over all calls. The
  // indirect call through std::function stays in the figure.
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    call();
  }
  // Example: 20000 calls in 0.01 s give 0.01 / 20000 * 1e6 = 0.5 us.
  return seconds_since(start) / calls * 1e6;
}

}  // namespace

int main() {
  pelorin::set_line_sink([](std::string_view) {});  // start-up messages are not figures
  pelorin::ProcessMonitor monitor;
  pelorin::set_line_sink({});

  auto snapshot = pelorin::platform::make_process_snapshot();
  // Counted once, ahead of the timed loops, so it is a separate reading from the row count printed
  // beside it.
  const std::size_t processes = snapshot->sample().size();

  std::vector<double> table_ms;
  std::size_t rows = 0;
  for (int i = 0; i < TABLE_RUNS; ++i) {
    const auto start = Clock::now();
    rows = monitor.collect_processes(false, true).size();
    table_ms.push_back(seconds_since(start) * 1e3);
  }
  const auto ours = summarise(table_ms);
  // The snapshot is timed by itself to show its share of the table cost. With medians of 1.5 ms
  // and 1.2 ms, ranking and formatting take roughly 0.3 ms.
  std::vector<double> snapshot_ms;
  for (int i = 0; i < TABLE_RUNS; ++i) {
    const auto start = Clock::now();
    snapshot->sample();
    snapshot_ms.push_back(seconds_since(start) * 1e3);
  }
  const auto snapshot_only = summarise(snapshot_ms);
  std::printf("process table (snapshot + rank + format of %zu rows), %zu processes, %d runs\n",
              rows, processes, TABLE_RUNS);
  std::printf("  pelorin: median %.3f ms, min %.3f ms (snapshot alone: median %.3f ms)\n",
              ours.median, ours.min, snapshot_only.median);

  if (const auto anchor = find_anchor()) {
    // There is no else branch here: run_psutil prints the output itself when it cannot parse it.
    if (const auto psutil = run_psutil(*anchor)) {
      std::printf("  psutil : median %.3f ms, min %.3f ms (%d processes)\n", psutil->median_ms,
                  psutil->min_ms, psutil->processes);
      // Reference median over our median, so 18 ms against 1.5 ms prints 12.0x. The goal is only
      // printed, not enforced.
      std::printf("  ratio  : %.1fx faster (median), goal >= 8x and < 2 ms\n",
                  psutil->median_ms / ours.median);
    }
  } else {
    std::printf("  psutil reference psutil_table.py not found; comparison skipped\n");
  }

  // Getters of the session thread.
  pelorin::ResourceSampler resources;
  auto counters = pelorin::platform::make_system_counters();
  auto manual = std::make_shared<pelorin::ManualClock>();
  // Runs on the manual clock, so the benchmark decides how much time the sampler sees pass between
  // calls.
  pelorin::ResourceSampler uncached(counters, manual);
  std::printf("session-thread getters (mean per call)\n");
  std::printf("  get_cpu_percent (cached)   : %.3f us\n",
              per_call_us(GETTER_CALLS, [&] { resources.get_cpu_percent(); }));
  std::printf("  get_cpu_percent (read)     : %.3f us\n", per_call_us(2000, [&] {
                // Moves the clock by one second before each call so that the value is read again,
                // not served from the cache. The small cost of the advance is part of the figure.
                manual->advance(1.0);
                uncached.get_cpu_percent();
              }));
  std::printf("  get_ram_percent            : %.3f us\n",
              per_call_us(2000, [&] { resources.get_ram_percent(); }));

  // The sink stays silent until the wait below is over, so messages from the starting sampler do
  // not land among the figures.
  pelorin::set_line_sink([](std::string_view) {});
  auto sampler = pelorin::BackgroundSampler::create(false);
  sampler->start();
  sampler->set_process_enabled(true);
  sampler->set_stats_enabled(true);
  sampler->set_temps_enabled(true);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // Version 0 means no process table yet. If none arrives within 10 s, the getters are timed
  // anyway, and the printed row count shows how large the table was.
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
  // Stopped after the last getter, so the figures above are taken while the sampler is still
  // running.
  sampler->stop();
  return 0;
}
