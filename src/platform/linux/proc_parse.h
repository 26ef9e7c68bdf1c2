#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system_counters.h"

// Pure parsers of /proc and sysfs text, kept apart from the reading so that tests can feed
// recorded files.
namespace pelorin::platform::linux_proc {

struct PidStat {
  std::string comm;  // raw bytes between the first "(" and the last ")"
  char state = '?';
  std::uint64_t utime_ticks = 0;
  std::uint64_t stime_ticks = 0;
  std::uint64_t start_ticks = 0;
  std::int64_t rss_pages = 0;
};

// /proc/<pid>/stat; none when the text is malformed.
std::optional<PidStat> parse_pid_stat(std::string_view text);

// The kernel keeps only 15 bytes of a process name; when the name fills them, the base name of
// argv[0] from /proc/<pid>/cmdline is used if it starts with the short name.
inline constexpr std::size_t COMM_BYTES = 15;
std::string full_process_name(std::string_view comm, std::string_view cmdline);

// The word for a state character (running, sleeping, disk-sleep, ...); "?" when unknown.
std::string state_word(char state);

struct PidStatus {
  std::optional<char> state;
  std::optional<std::uint64_t> vm_hwm_bytes;
  std::optional<std::uint64_t> vm_rss_bytes;
};

// /proc/<pid>/status ("State:", "VmHWM:", "VmRSS:").
PidStatus parse_pid_status(std::string_view text);

struct CpuTicks {
  std::uint64_t total = 0;
  std::uint64_t busy = 0;
};

// The aggregate "cpu" line of /proc/stat: total without guest time, busy without idle and
// iowait.
std::optional<CpuTicks> parse_stat_cpu(std::string_view text);
// Share of the interval between two readings spent busy, 0 to 100.
double cpu_busy_percent(const CpuTicks& before, const CpuTicks& after);

struct MemInfo {
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::uint64_t> available_bytes;
  std::optional<std::uint64_t> free_bytes;
  std::optional<std::uint64_t> buffers_bytes;
  std::optional<std::uint64_t> cached_bytes;
};

MemInfo parse_meminfo(std::string_view text);
// In-use share from MemAvailable (estimated from free + buffers + cached where the kernel has
// no MemAvailable); throws CounterError without MemTotal.
double memory_used_percent(const MemInfo& info);

// Sum of every interface of /proc/net/dev except loopback.
NetworkBytes parse_net_dev(std::string_view text);

// A value of an os-release file (quotes and escapes removed); none when absent.
std::optional<std::string> parse_os_release(std::string_view text, std::string_view key);
// The first "model name" (or "Processor", "Hardware") of /proc/cpuinfo.
std::optional<std::string> parse_cpuinfo_model(std::string_view text);
// A whole number in a sysfs file (surrounding white space allowed).
std::optional<long long> parse_sysfs_integer(std::string_view text);

}  // namespace pelorin::platform::linux_proc
