#pragma once

// What a running process costs the machine, read from /proc: wake-ups (voluntary context
// switches of all its threads), CPU time, peak and anonymous memory. Shared by the
// whole-process benchmarks.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

namespace pelorin::bench {

inline double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline std::string proc_path(pid_t pid, const std::string& leaf) {
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}

// utime + stime of every thread of the process, in seconds.
inline double cpu_seconds(pid_t pid) {
  std::ifstream stat(proc_path(pid, "stat"));
  std::string text;
  std::getline(stat, text);            // one line
  const auto close = text.rfind(')');  // the name may hold spaces and ")"
  if (close == std::string::npos) {
    return 0;
  }
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index >= 14) {
      ticks += std::stod(field);
    }
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A "Name:   123 kB" figure of a /proc file in MB.
inline double kb_field_mb(const std::string& path, const std::string& name) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) {
      return std::stod(line.substr(name.size() + 1)) / 1024.0;
    }
  }
  return 0;
}

inline double status_mb(pid_t pid, const std::string& name) {
  return kb_field_mb(proc_path(pid, "status"), name);
}

// Heap and stacks: what a leak grows.
inline double anonymous_mb(pid_t pid) {
  return kb_field_mb(proc_path(pid, "smaps_rollup"), "Anonymous");
}

// Proportional set size: resident memory with each shared page divided among its users.
inline double pss_mb(pid_t pid) {
  return kb_field_mb(proc_path(pid, "smaps_rollup"), "Pss");
}

// Voluntary context switches summed over every thread: each one is a wake-up after a wait.
inline long long voluntary_switches(pid_t pid) {
  constexpr std::string_view KEY = "voluntary_ctxt_switches:";
  long long total = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(proc_path(pid, "task"), error)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind(KEY, 0) == 0) {
        total += std::stoll(line.substr(KEY.size()));
      }
    }
  }
  return total;
}

struct Footprint {
  double window_seconds = 0;
  double cpu_seconds = 0;
  double cpu_percent = 0;  // of one core
  double wakeups_per_second = 0;
  double peak_rss_mb = 0;  // VmHWM
  double rss_mb = 0;       // VmRSS
  double pss_mb = 0;
  double anonymous_mb = 0;
  double file_rss_mb = 0;  // RssFile: shared libraries and other mapped files
};

// Measures the process over the next window_seconds (the caller waits that long).
inline Footprint measure_footprint(pid_t pid, double window_seconds) {
  const double cpu_start = cpu_seconds(pid);
  const long long switches_start = voluntary_switches(pid);
  const double wall_start = monotonic_seconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(window_seconds));
  Footprint footprint;
  footprint.cpu_seconds = cpu_seconds(pid) - cpu_start;
  const long long switches = voluntary_switches(pid) - switches_start;
  footprint.window_seconds = monotonic_seconds() - wall_start;
  footprint.cpu_percent = 100.0 * footprint.cpu_seconds / footprint.window_seconds;
  footprint.wakeups_per_second = static_cast<double>(switches) / footprint.window_seconds;
  footprint.peak_rss_mb = status_mb(pid, "VmHWM");
  footprint.rss_mb = status_mb(pid, "VmRSS");
  footprint.pss_mb = pss_mb(pid);
  footprint.anonymous_mb = anonymous_mb(pid);
  footprint.file_rss_mb = status_mb(pid, "RssFile");
  return footprint;
}

struct FootprintGoals {
  std::optional<double> wakeups_per_second;
  std::optional<double> cpu_percent;
  std::optional<double> anonymous_mb;
  std::optional<double> peak_rss_mb;
};

// The marker of a figure that misses its goal, so that a reader sees it.
inline constexpr const char* MISSED = "  <-- MISSES ITS GOAL";

// " (goal <= 1.0)", followed by the marker when the figure is above it; empty without a goal.
// Counts the misses into *missed.
inline std::string goal_text(double value, const std::optional<double>& goal, const char* unit,
                             int decimals, int* missed) {
  if (!goal) {
    return "";
  }
  char text[96];
  const bool miss = value > *goal;
  std::snprintf(text, sizeof text, " (goal <= %.*f%s)%s", decimals, *goal, unit,
                miss ? MISSED : "");
  if (miss && missed != nullptr) {
    ++*missed;
  }
  return text;
}

// Indented lines: wake-ups, CPU, memory. Returns how many figures missed their goals.
inline int print_footprint(const Footprint& f, const FootprintGoals& goals) {
  int missed = 0;
  std::printf("  wake-ups: %.2f per second%s\n", f.wakeups_per_second,
              goal_text(f.wakeups_per_second, goals.wakeups_per_second, "", 1, &missed).c_str());
  std::printf("  CPU: %.3f s = %.3f %% of one core%s\n", f.cpu_seconds, f.cpu_percent,
              goal_text(f.cpu_percent, goals.cpu_percent, " %", 2, &missed).c_str());
  std::printf("  anonymous memory (heap and stacks): %.2f MB%s\n", f.anonymous_mb,
              goal_text(f.anonymous_mb, goals.anonymous_mb, " MB", 0, &missed).c_str());
  std::printf(
      "  PSS %.1f MB, RSS %.1f MB (%.1f MB of it mapped files, mostly shared libraries), peak "
      "RSS (VmHWM) %.1f MB%s\n",
      f.pss_mb, f.rss_mb, f.file_rss_mb, f.peak_rss_mb,
      goal_text(f.peak_rss_mb, goals.peak_rss_mb, " MB", 0, &missed).c_str());
  return missed;
}

}  // namespace pelorin::bench
