#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pelorin::platform {

// The whole-machine snapshot could not be taken.
class ProcessSnapshotError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One process in a whole-machine snapshot.
struct ProcessSample {
  std::int64_t pid = 0;
  std::string name;
  double cpu_pct = 0.0;      // share of the whole machine since the previous snapshot, 0 to 100
  double cpu_seconds = 0.0;  // user plus system time
  std::uint64_t wset = 0;    // resident set, bytes
  // Peak resident set as far as the snapshot knows (at least wset); details() gives the
  // kernel's own high-water mark for the rows that are shown.
  std::uint64_t peak_wset = 0;
};

// What is read only for the rows that are sent.
struct ProcessDetails {
  std::optional<std::string> status;       // status word such as "running"; absent if unread
  std::optional<std::uint64_t> peak_wset;  // high-water mark of the resident set
  std::optional<std::string> name;         // the full name where the snapshot's was cut short
};

// Fast path: every process in one pass. The CPU baseline is the previous sample() call.
class ProcessSnapshot {
 public:
  virtual ~ProcessSnapshot() = default;
  // Throws ProcessSnapshotError when the snapshot as a whole fails; a process that vanishes
  // mid-read is left out.
  virtual std::vector<ProcessSample> sample() = 0;
  // Never throws; a vanished process gives empty details.
  virtual ProcessDetails details(std::int64_t pid) = 0;
  // Short description for the start-up message, e.g. "/proc snapshot".
  virtual std::string description() const = 0;
};

// Throws ProcessSnapshotError when the platform has no fast snapshot or the first one fails.
std::unique_ptr<ProcessSnapshot> make_process_snapshot();

// Fallback path: a per-process facility with its own CPU history per process.
struct ProcessCpuTimes {
  double user = 0.0;
  double system = 0.0;
};

struct ProcessMemory {
  std::optional<std::uint64_t> wset;       // platforms with a working set
  std::optional<std::uint64_t> peak_wset;  // platforms that report a peak
  std::uint64_t rss = 0;
};

struct ProcessInfo {
  std::int64_t pid = 0;
  std::optional<std::string> name;
  std::optional<ProcessCpuTimes> cpu_times;
  std::optional<ProcessMemory> memory;
  // CPU time since this process's previous reading as a percentage of one CPU (up to 100 x
  // the CPU count); 0 at its first reading.
  std::optional<double> cpu_percent;
};

class ProcessCounters {
 public:
  virtual ~ProcessCounters() = default;
  // Processes that exited, denied access or were zombies while being read are left out.
  virtual std::vector<ProcessInfo> iterate() = 0;
  // Throws when the process has gone or cannot be read.
  virtual std::string status(std::int64_t pid) = 0;
  virtual unsigned logical_cpu_count() = 0;  // 0 when unknown
  virtual std::string name() const = 0;      // the facility's name for messages
};

std::shared_ptr<ProcessCounters> make_process_counters();

}  // namespace pelorin::platform
