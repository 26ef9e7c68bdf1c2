/*
 * Supplies system-wide CPU, memory, disk and network figures. The /proc figures flow from a
 * CounterFile, which returns the whole text, into the linux_proc parsers; disk usage and CPU count
 * come straight from system calls. CPU load compares two readings, so it covers the time since the
 * last cpu_percent call by whichever caller.
 */
#include <sys/statvfs.h>
#include <unistd.h>

#include <mutex>
#include <optional>

#include "platform/linux/proc_parse.h"
#include "platform/linux/proc_read.h"
#include "platform/system_counters.h"

namespace pelorin::platform {
namespace {

// The counters are read several times a second: their files stay open.
class CounterFile {
 public:
  // Members are initialised in declaration order: _path must copy the argument before _file moves
  // from it.
  explicit CounterFile(std::string path) : _path(path), _file(std::move(path)) {}
  std::string read() {
    // One descriptor serves all callers, and a read may close and reopen it.
    std::lock_guard guard(_mutex);
    std::string text;
    if (!_file.read(text)) {
      throw CounterError("cannot read " + _path);
    }
    return text;
  }

 private:
  std::string _path;
  std::mutex _mutex;
  linux_proc::KeptFile _file;
};

class ProcSystemCounters : public SystemCounters {
 public:
  double cpu_percent() override {
    const auto ticks = linux_proc::parse_stat_cpu(_stat.read());
    if (!ticks) {
      throw CounterError("/proc/stat has no cpu line");
    }
    std::lock_guard guard(_mutex);
    const auto previous = _previous;
    _previous = ticks;
    // The first call has nothing to compare with and gives 0.
    return previous ? linux_proc::cpu_busy_percent(*previous, *ticks) : 0.0;
  }

  double memory_percent() override {
    return linux_proc::memory_used_percent(linux_proc::parse_meminfo(_meminfo.read()));
  }

  std::uint64_t memory_total_bytes() override {
    const auto info = linux_proc::parse_meminfo(_meminfo.read());
    if (!info.total_bytes) {
      throw CounterError("/proc/meminfo has no MemTotal");
    }
    return *info.total_bytes;
  }

  DiskUsage disk_usage(const std::string& path) override {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) {
      throw CounterError("statvfs failed for " + path);
    }
    // statvfs counts blocks in f_frsize units; f_bsize serves only when that is 0. With 1000
    // blocks of 4096 bytes and 300 free, used is 700 * 4096 = 2867200.
    const std::uint64_t fragment = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    DiskUsage usage;
    usage.total_bytes = static_cast<std::uint64_t>(vfs.f_blocks) * fragment;
    // Used as df counts it: what is not free at all (reserved blocks count as used).
    usage.used_bytes = static_cast<std::uint64_t>(vfs.f_blocks - vfs.f_bfree) * fragment;
    return usage;
  }

  NetworkBytes network_bytes() override { return linux_proc::parse_net_dev(_net_dev.read()); }

  unsigned logical_cpu_count() override {
    const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 when it cannot tell; callers see that as 0.
    return count > 0 ? static_cast<unsigned>(count) : 0U;
  }

 private:
  CounterFile _stat{"/proc/stat"};
  CounterFile _meminfo{"/proc/meminfo"};
  CounterFile _net_dev{"/proc/net/dev"};
  std::mutex _mutex;
  std::optional<linux_proc::CpuTicks> _previous;
};

}  // namespace

std::shared_ptr<SystemCounters> make_system_counters() {
  return std::make_shared<ProcSystemCounters>();
}

std::string system_disk_path() {
  return "/";
}

}  // namespace pelorin::platform
