/*
 * Measures CPU time and resident memory of running processes from the stat files under /proc.
 * ProcSnapshot and ProcCounters both take their raw numbers from scan_proc, which lists the pids
 * and reads each one through a StatFiles. Each then compares a process's tick total with the one
 * saved by its previous pass, so a CPU percentage needs two passes. The saved totals are replaced
 * after every pass. They differ in scale and in cost: one gives a share of the whole machine and
 * keeps files open, the other gives a share of one CPU, opens files anew and locks its passes.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include "platform/linux/proc_parse.h"
#include "platform/linux/proc_read.h"
#include "platform/process_snapshot.h"

namespace pelorin::platform {
namespace {

// Seconds on a clock that setting the wall time does not move, so the difference of two readings
// is a valid interval.
double monotonic_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Tells process directories from the other entries of /proc: "482" builds up 4, 48, 482, while
// "self" is refused at its first letter.
std::optional<std::int64_t> pid_of(const char* entry) {
  std::int64_t pid = 0;
  if (*entry == '\0') {
    return std::nullopt;
  }
  for (const char* c = entry; *c; ++c) {
    if (*c < '0' || *c > '9') {
      return std::nullopt;
    }
    pid = pid * 10 + (*c - '0');
  }
  return pid;
}

struct RawProcess {
  std::int64_t pid;
  linux_proc::PidStat stat;
};

// Keeps /proc/<pid>/stat open between snapshots: reading an open file again at offset 0 costs
// about half of opening, reading and closing it. A file whose process has exited fails to read
// and is opened afresh (the pid may have been reused).
class StatFiles {
 public:
  // With a limit of 0 the size test in read() never passes, so every file is closed again right
  // after its reading.
  explicit StatFiles(bool keep_open) : _limit(keep_open ? cache_limit() : 0) {
    _proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  ~StatFiles() {
    for (const auto& entry : _files) {
      ::close(entry.second.fd);
    }
    if (_proc >= 0) {
      ::close(_proc);
    }
  }
  StatFiles(const StatFiles&) = delete;
  StatFiles& operator=(const StatFiles&) = delete;

  bool valid() const { return _proc >= 0; }
  // Files read from here on carry the new number; end_pass() takes any other number as a sign that
  // the process was not read in this pass.
  void begin_pass() { ++_generation; }

  // False when the process has gone or cannot be read.
  bool read(std::int64_t pid, std::string& out) {
    const auto it = _files.find(pid);
    if (it != _files.end()) {
      if (linux_proc::read_from_start(it->second.fd, out)) {
        it->second.generation = _generation;
        return true;
      }
      ::close(it->second.fd);
      // The stale entry has to go before the file is opened afresh, because emplace below would
      // not replace it and the new descriptor would be lost.
      _files.erase(it);
    }
    // Large enough for the longest 64-bit number (20 characters), "/stat" and the final zero: 26
    // bytes.
    char path[32];
    std::snprintf(path, sizeof path, "%lld/stat", static_cast<long long>(pid));
    // The path is relative to the open /proc directory, which is why scan_proc checks valid()
    // first.
    const int fd = ::openat(_proc, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return false;
    }
    const bool ok = linux_proc::read_from_start(fd, out);
    // Once stored, the descriptor belongs to the map. File has no destructor, so whatever erases
    // an entry must close it first.
    if (ok && _files.size() < _limit) {
      _files.emplace(pid, File{fd, _generation});
    } else {
      ::close(fd);
    }
    return ok;
  }

  // Closes the files of processes that were not seen in this pass.
  void end_pass() {
    for (auto it = _files.begin(); it != _files.end();) {
      if (it->second.generation != _generation) {
        ::close(it->second.fd);
        it = _files.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  struct File {
    int fd;
    std::uint64_t generation;
  };

  // With a soft limit of 1024 descriptors this gives 256; with 8192 the quarter would be 2048 and
  // the cap of 1024 applies.
  static std::size_t cache_limit() {
    constexpr std::size_t MAX_KEPT_FILES = 1024;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
      return MAX_KEPT_FILES / 4;
    }
    // A quarter of the descriptor budget at most, so the rest of the program never runs short.
    return std::min<std::size_t>(MAX_KEPT_FILES, limit.rlim_cur / 4);
  }

  int _proc = -1;
  std::size_t _limit;
  std::uint64_t _generation = 0;
  std::unordered_map<std::int64_t, File> _files;
};

// One pass over /proc/<pid>/stat of every process; processes that vanish are left out.
std::vector<RawProcess> scan_proc(StatFiles& files) {
  if (!files.valid()) {
    throw ProcessSnapshotError("cannot open /proc");
  }
  DIR* dir = ::opendir("/proc");
  if (!dir) {
    throw ProcessSnapshotError("cannot open /proc");
  }
  files.begin_pass();
  std::vector<RawProcess> out;
  out.reserve(512);
  std::string text;
  // A process may exit between the listing and the read; it is then skipped and the pass goes on.
  while (const dirent* entry = ::readdir(dir)) {
    const auto pid = pid_of(entry->d_name);
    if (!pid || !files.read(*pid, text)) {
      continue;
    }
    if (auto stat = linux_proc::parse_pid_stat(text)) {
      out.push_back({*pid, std::move(*stat)});
    }
  }
  ::closedir(dir);
  // Must come after the whole listing, since a file not yet reached still bears the old number and
  // would be closed.
  files.end_pass();
  return out;
}

std::string fallback_name(const std::string& comm, std::int64_t pid) {
  return comm.empty() ? "PID " + std::to_string(pid) : comm;
}

class Kernel {
 public:
  // Read once, so the CPU count stays as it was at construction. The fallbacks are above zero
  // because the rates divide by these values.
  Kernel() {
    const long ticks = ::sysconf(_SC_CLK_TCK);
    const long page = ::sysconf(_SC_PAGESIZE);
    const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    ticks_per_second = ticks > 0 ? static_cast<double>(ticks) : 100.0;
    page_bytes = page > 0 ? static_cast<std::uint64_t>(page) : 4096;
    cpu_count = cpus > 0 ? static_cast<unsigned>(cpus) : 1;
  }
  double ticks_per_second;
  std::uint64_t page_bytes;
  unsigned cpu_count;
};

// Previous CPU ticks per process, keyed by pid and start time so that a reused pid starts
// afresh.
struct Key {
  std::int64_t pid;
  std::uint64_t start;
  bool operator==(const Key&) const = default;
};
struct KeyHash {
  std::size_t operator()(const Key& key) const {
    // The shift keeps two equal hashes from cancelling out to 0.
    return std::hash<std::int64_t>()(key.pid) ^ (std::hash<std::uint64_t>()(key.start) << 1);
  }
};
using TickMap = std::unordered_map<Key, std::uint64_t, KeyHash>;

class ProcSnapshot final : public ProcessSnapshot {
 public:
  // Takes the baseline, so that the first sample a caller asks for already has an interval to
  // measure against.
  ProcSnapshot() { sample(); }

  std::vector<ProcessSample> sample() override {
    auto raw = scan_proc(_files);
    const double now = monotonic_now();
    // 0 on the first sample, which has no rates yet.
    const double elapsed = _prev_time ? now - *_prev_time : 0.0;
    // Built anew on each pass, so processes that have exited drop out of the saved totals.
    TickMap ticks;
    ticks.reserve(raw.size() * 2);
    std::vector<ProcessSample> out;
    out.reserve(raw.size());
    for (auto& process : raw) {
      const auto& stat = process.stat;
      const std::uint64_t total = stat.utime_ticks + stat.stime_ticks;
      const Key key{process.pid, stat.start_ticks};
      ticks.emplace(key, total);
      ProcessSample sample;
      sample.pid = process.pid;
      sample.name = fallback_name(stat.comm, process.pid);
      if (elapsed > 0) {
        const auto previous = _prev.find(key);
        // The totals are unsigned: a smaller one than before would wrap to a huge difference, so
        // such a process gets no rate this time.
        if (previous != _prev.end() && total >= previous->second) {
          const double delta_s =
              static_cast<double>(total - previous->second) / _kernel.ticks_per_second;
          // With 100 ticks per second, 4 CPUs and 2 seconds elapsed, 200 more ticks are 2 CPU
          // seconds out of 8 available, which is 25 percent.
          sample.cpu_pct = std::clamp(delta_s / (elapsed * _kernel.cpu_count) * 100.0, 0.0, 100.0);
        }
      }
      sample.cpu_seconds = static_cast<double>(total) / _kernel.ticks_per_second;
      sample.wset = static_cast<std::uint64_t>(stat.rss_pages) * _kernel.page_bytes;
      // The stat reading carries only the current size; details() supplies the real peak from
      // VmHWM.
      sample.peak_wset = sample.wset;
      out.push_back(std::move(sample));
    }
    _prev = std::move(ticks);
    _prev_time = now;
    return out;
  }

  // A process that cannot be read gives empty details, not an exception.
  ProcessDetails details(std::int64_t pid) override {
    ProcessDetails details;
    std::string text;
    if (!linux_proc::read_file("/proc/" + std::to_string(pid) + "/status", text)) {
      return details;
    }
    const auto status = linux_proc::parse_pid_status(text);
    if (status.state) {
      details.status = linux_proc::state_word(*status.state);
    }
    details.peak_wset = status.vm_hwm_bytes;
    details.name = _full_name(pid, text);
    return details;
  }

  std::string description() const override { return "/proc snapshot"; }

 private:
  // The full name when the "Name:" line of the status text shows a cut name and argv[0]
  // continues it.
  static std::optional<std::string> _full_name(std::int64_t pid, const std::string& status) {
    // Searching backwards from position 0 can match only there, so this is a test for the prefix.
    const auto at = status.rfind("Name:\t", 0);
    if (at != 0) {
      return std::nullopt;
    }
    const auto end = status.find('\n');
    // The prefix is 6 bytes long: a line end at position 21 leaves a name of 15 bytes. Without a
    // line end the rest of the text is taken.
    const std::string comm = status.substr(6, end == std::string::npos ? end : end - 6);
    // A shorter name was not cut, which spares reading cmdline.
    if (comm.size() < linux_proc::COMM_BYTES) {
      return std::nullopt;
    }
    std::string cmdline;
    if (!linux_proc::read_file("/proc/" + std::to_string(pid) + "/cmdline", cmdline)) {
      return std::nullopt;
    }
    auto full = linux_proc::full_process_name(comm, cmdline);
    return full.size() > comm.size() ? std::optional<std::string>(std::move(full)) : std::nullopt;
  }

  Kernel _kernel;
  StatFiles _files{true};
  TickMap _prev;
  std::optional<double> _prev_time;
};

// The per-process facility: like the snapshot, but with CPU percent of one CPU from each
// process's own previous reading.
class ProcCounters : public ProcessCounters {
 public:
  std::vector<ProcessInfo> iterate() override {
    // Held for the whole pass, as the scan and the saved readings are shared between callers.
    // status() uses neither and takes no lock.
    std::lock_guard guard(_mutex);
    auto raw = scan_proc(_files);
    const double now = monotonic_now();
    std::unordered_map<Key, Reading, KeyHash> readings;
    std::vector<ProcessInfo> out;
    out.reserve(raw.size());
    for (auto& process : raw) {
      const auto& stat = process.stat;
      const std::uint64_t total = stat.utime_ticks + stat.stime_ticks;
      const Key key{process.pid, stat.start_ticks};
      ProcessInfo info;
      info.pid = process.pid;
      info.name = stat.comm;
      info.cpu_times =
          ProcessCpuTimes{static_cast<double>(stat.utime_ticks) / _kernel.ticks_per_second,
                          static_cast<double>(stat.stime_ticks) / _kernel.ticks_per_second};
      ProcessMemory memory;
      memory.rss = static_cast<std::uint64_t>(stat.rss_pages) * _kernel.page_bytes;
      info.memory = memory;
      info.cpu_percent = 0.0;
      const auto previous = _readings.find(key);
      // A later time is required because the interval is the divisor below.
      if (previous != _readings.end() && now > previous->second.time &&
          total >= previous->second.ticks) {
        const double delta_s =
            static_cast<double>(total - previous->second.ticks) / _kernel.ticks_per_second;
        // Not divided by the CPU count or capped: a process that keeps two CPUs busy shows about
        // 200.
        info.cpu_percent = delta_s / (now - previous->second.time) * 100.0;
      }
      readings.emplace(key, Reading{total, now});
      out.push_back(std::move(info));
    }
    _readings = std::move(readings);
    return out;
  }

  // Unlike details(), this throws when the process is gone or its text is malformed.
  std::string status(std::int64_t pid) override {
    std::string text;
    if (!linux_proc::read_file("/proc/" + std::to_string(pid) + "/stat", text)) {
      throw ProcessSnapshotError("no such process " + std::to_string(pid));
    }
    const auto stat = linux_proc::parse_pid_stat(text);
    if (!stat) {
      throw ProcessSnapshotError("unreadable stat of process " + std::to_string(pid));
    }
    return linux_proc::state_word(stat->state);
  }

  unsigned logical_cpu_count() override { return _kernel.cpu_count; }
  std::string name() const override { return "/proc per-process reads"; }

 private:
  struct Reading {
    std::uint64_t ticks;
    double time;
  };
  Kernel _kernel;
  std::mutex _mutex;
  StatFiles _files{false};  // per-process reads: nothing kept open
  std::unordered_map<Key, Reading, KeyHash> _readings;
};

}  // namespace

// Scans /proc during construction, so it may throw ProcessSnapshotError.
std::unique_ptr<ProcessSnapshot> make_process_snapshot() {
  return std::make_unique<ProcSnapshot>();
}

// Does no scan yet; an unreadable /proc shows up at the first iterate(), whose percentages are all
// 0.
std::shared_ptr<ProcessCounters> make_process_counters() {
  return std::make_shared<ProcCounters>();
}

}  // namespace pelorin::platform
