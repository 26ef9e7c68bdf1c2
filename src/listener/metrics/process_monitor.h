#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "listener/roles/process_row.h"
#include "platform/process_snapshot.h"

namespace pelorin {

inline constexpr int DEFAULT_PROCESS_LIMIT = 14;

// The row limit from the firmware's build configuration (a line "-DPROCESS_ROW_LIMIT=N" in
// platformio.ini); DEFAULT_PROCESS_LIMIT on any problem.
int load_process_limit(const std::filesystem::path& resource_dir);
// The same for the program's resource directory.
int load_process_limit();

// Builds the top rows of the process table, ranked by CPU share or memory.
class ProcessMonitor {
 public:
  // The real platform: the fast snapshot when it works, else the per-process facility.
  ProcessMonitor();
  // A null snapshot means the fast path is unavailable; limit < 0 reads platformio.ini.
  ProcessMonitor(std::shared_ptr<platform::ProcessCounters> counters,
                 std::unique_ptr<platform::ProcessSnapshot> fast, int process_limit = -1);
  ~ProcessMonitor();
  ProcessMonitor(const ProcessMonitor&) = delete;
  ProcessMonitor& operator=(const ProcessMonitor&) = delete;

  // At most process_limit() rows, best first. A failure of the fast snapshot propagates.
  std::vector<ProcessRow> collect_processes(bool sort_by_ram, bool hide_idle = false);

  bool fast_available() const { return _fast != nullptr; }
  int process_limit() const { return _process_limit; }
  unsigned logical_cpu_count() const { return _logical_cpu_count; }

  static std::string format_percent(double value);
  static std::string format_cpu_time(std::optional<double> total_seconds);

 private:
  struct RawRow {
    std::string name;
    std::int64_t pid = 0;
    double cpu_share = 0.0;
    double cpu_seconds = 0.0;
    std::uint64_t wset = 0;
    std::uint64_t peak_wset = 0;
    double sort_cpu = 0.0;
    std::uint64_t sort_ram = 0;
  };

  std::vector<ProcessRow> _collect_fast(bool sort_by_ram, bool hide_idle);
  std::vector<ProcessRow> _collect_fallback(bool sort_by_ram, bool hide_idle);
  void _rank_and_cut(std::vector<RawRow>& rows, bool sort_by_ram) const;
  std::string _resolve_status(std::int64_t pid);
  std::uint64_t _get_peak_working_set(std::int64_t pid, const platform::ProcessMemory* memory,
                                      std::uint64_t current_rss);
  void _prime_cpu_usage();
  static ProcessRow _format_row(const RawRow& row, std::string status);

  std::shared_ptr<platform::ProcessCounters> _counters;
  std::unique_ptr<platform::ProcessSnapshot> _fast;
  std::map<std::int64_t, std::uint64_t> _peak_working_sets;
  unsigned _logical_cpu_count = 1;
  int _process_limit = DEFAULT_PROCESS_LIMIT;
};

}  // namespace pelorin
