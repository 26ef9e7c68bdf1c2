// Whole-machine load counters: GetSystemTimes, GlobalMemoryStatusEx, GetDiskFreeSpaceExW and
// the interface table of GetIfTable2.
// Order matters: winsock2.h before windows.h, ws2ipdef.h before the interface table API.
#include <winsock2.h>

#include <windows.h>

#include <ws2ipdef.h>

#include <iphlpapi.h>
#include <netioapi.h>

#include <filesystem>
#include <mutex>
#include <optional>

#include "platform/system_counters.h"
#include "platform/wide_text.h"

namespace pelorin::platform {
namespace {

// Joins the two 32-bit halves into one number: high 1 and low 5 give 4294967301.
std::uint64_t ticks(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

[[noreturn]] void fail(const std::string& what, unsigned long code) {
  throw CounterError(what + ": " + windows::error_text(code));
}

MEMORYSTATUSEX memory_status() {
  MEMORYSTATUSEX status{};
  // The system reads the structure's size first and fails the call if it is not set.
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) {
    fail("Cannot read the memory figures", GetLastError());
  }
  return status;
}

struct CpuTimes {
  std::uint64_t idle = 0;
  std::uint64_t total = 0;  // kernel time includes idle time
};

class WindowsSystemCounters : public SystemCounters {
 public:
  double cpu_percent() override {
    FILETIME idle{}, kernel{}, user{};
    if (!GetSystemTimes(&idle, &kernel, &user)) {
      fail("Cannot read the CPU times", GetLastError());
    }
    // Idle time already sits inside kernel time, so kernel plus user is the whole; adding idle
    // again would count it twice.
    const CpuTimes now{ticks(idle), ticks(kernel) + ticks(user)};
    // Reading the old sample and storing the new one happen under one lock, so concurrent callers
    // cannot take the same sample as their starting point.
    std::lock_guard lock(_mutex);
    const std::optional<CpuTimes> before = _previous;
    _previous = now;
    // The load is a difference between two calls, so the first call has nothing to compare and
    // gives 0. Equal totals stop here too, before they become a division by zero.
    if (!before || now.total <= before->total) {
      return 0.0;
    }
    const double total = static_cast<double>(now.total - before->total);
    // With total up by 1000 and idle up by 750, the idle share is 0.75 and the result 25 percent.
    const double idle_share = static_cast<double>(now.idle - before->idle) / total;
    const double busy = (1.0 - idle_share) * 100.0;
    // Should idle ever step back, the unsigned difference wraps to a huge number and busy falls
    // far below zero; the clamp turns that into 0.
    return busy < 0.0 ? 0.0 : (busy > 100.0 ? 100.0 : busy);
  }

  double memory_percent() override {
    const MEMORYSTATUSEX status = memory_status();
    if (status.ullTotalPhys == 0) {
      throw CounterError("The memory total is zero");
    }
    return static_cast<double>(status.ullTotalPhys - status.ullAvailPhys) /
           static_cast<double>(status.ullTotalPhys) * 100.0;
  }

  std::uint64_t memory_total_bytes() override { return memory_status().ullTotalPhys; }

  DiskUsage disk_usage(const std::string& path) override {
    ULARGE_INTEGER available{}, total{}, free{};
    if (!GetDiskFreeSpaceExW(windows::widen(path).c_str(), &available, &total, &free)) {
      fail("Cannot read the disk figures of " + path, GetLastError());
    }
    // Used space comes from the free space of the whole volume, not from the amount available to
    // this user, which a quota can make smaller.
    return DiskUsage{total.QuadPart - free.QuadPart, total.QuadPart};
  }

  NetworkBytes network_bytes() override {
    MIB_IF_TABLE2* table = nullptr;
    const DWORD status = GetIfTable2(&table);
    // This call returns its error code directly, so GetLastError is not asked.
    if (status != NO_ERROR) {
      fail("Cannot read the network interfaces", status);
    }
    NetworkBytes bytes;
    for (ULONG i = 0; i < table->NumEntries; ++i) {
      const MIB_IF_ROW2& row = table->Table[i];
      // Filter layers repeat the counters of the adapter below them.
      if (row.Type == IF_TYPE_SOFTWARE_LOOPBACK ||
          row.InterfaceAndOperStatusFlags.FilterInterface) {
        continue;
      }
      bytes.sent += row.OutOctets;
      bytes.received += row.InOctets;
    }
    // The system allocated the table, and it has to go back through this call once the rows are
    // summed.
    FreeMibTable(table);
    return bytes;
  }

  // Counts across all processor groups; a single group holds at most 64 logical processors.
  unsigned logical_cpu_count() override {
    return static_cast<unsigned>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
  }

 private:
  std::mutex _mutex;
  // Empty until the first cpu_percent call; guarded by _mutex.
  std::optional<CpuTimes> _previous;
};

}  // namespace

std::shared_ptr<SystemCounters> make_system_counters() {
  return std::make_shared<WindowsSystemCounters>();
}

// The drive of the working directory, as its root ("C:\").
std::string system_disk_path() {
  std::error_code error;
  const std::filesystem::path here = std::filesystem::current_path(error);
  if (error || here.root_path().empty()) {
    return "C:\\";
  }
  return windows::narrow(here.root_path().wstring());
}

}  // namespace pelorin::platform
