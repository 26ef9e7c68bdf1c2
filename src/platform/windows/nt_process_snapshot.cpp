// Whole-machine process snapshot in one native call (NtQuerySystemInformation with
// SystemProcessInformation), and the per-process Win32 path as the fallback facility.
#include <windows.h>
// windows.h first: these rely on its types.
#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include "platform/process_snapshot.h"
#include "platform/wide_text.h"
#include "platform/windows/win_handle.h"

namespace pelorin::platform {
namespace {

using windows::WinHandle;

constexpr ULONG SYSTEM_PROCESS_INFORMATION_CLASS = 5;
constexpr ULONG STATUS_INFO_LENGTH_MISMATCH_CODE = 0xC0000004UL;
constexpr std::size_t INITIAL_BUFFER_BYTES = 1024 * 1024;
// A snapshot never needs this much; a call that keeps asking for more is refused.
constexpr std::size_t MAX_BUFFER_BYTES = 256 * 1024 * 1024;
// CPU times arrive in units of 100 ns: 25000000 ticks are 2.5 seconds.
constexpr double TICKS_PER_SECOND = 10000000.0;

// Offsets in a 64-bit SYSTEM_PROCESS_INFORMATION record.
constexpr std::size_t NEXT_ENTRY_OFFSET = 0;
constexpr std::size_t USER_TIME_OFFSET = 40;
constexpr std::size_t KERNEL_TIME_OFFSET = 48;
constexpr std::size_t IMAGE_NAME_LENGTH_OFFSET = 56;
constexpr std::size_t IMAGE_NAME_BUFFER_OFFSET = 64;
constexpr std::size_t PROCESS_ID_OFFSET = 80;
constexpr std::size_t PEAK_WORKING_SET_OFFSET = 136;
constexpr std::size_t WORKING_SET_OFFSET = 144;
// End of the last field read here: the working set at 144 plus its 8 bytes. A record with fewer
// bytes left cannot be read.
constexpr std::size_t RECORD_FIXED_BYTES = 152;

using QueryFunction = LONG(NTAPI*)(ULONG, void*, ULONG, ULONG*);

// Records are not guaranteed to be aligned for every field, so fields are copied out.
template <typename T>
T read_at(const std::vector<std::uint8_t>& buffer, std::size_t offset) {
  // Nothing is bounds-checked here: the caller must know that the whole field lies inside the
  // buffer, as sample() does by testing RECORD_FIXED_BYTES first.
  T value{};
  std::memcpy(&value, buffer.data() + offset, sizeof value);
  return value;
}

// Counts across all processor groups. A failed count of 0 becomes 1, because sample() divides by
// this number.
unsigned logical_cpus() {
  const DWORD count = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return count == 0 ? 1U : static_cast<unsigned>(count);
}

// The steady clock does not jump when the system time is set, so differences between two readings
// stay usable; a single reading means nothing by itself.
double now_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Joins the two 32-bit halves; high 1 and low 5 give 4294967301. The cast comes before the shift,
// which would otherwise push the bits out of a 32-bit value.
std::uint64_t ticks(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// The image name when its characters lie inside the buffer; empty otherwise.
std::string image_name(const std::vector<std::uint8_t>& buffer, std::size_t record) {
  const auto length = read_at<std::uint16_t>(buffer, record + IMAGE_NAME_LENGTH_OFFSET);
  const auto address = read_at<std::uint64_t>(buffer, record + IMAGE_NAME_BUFFER_OFFSET);
  if (address == 0 || length == 0) {
    return {};
  }
  const auto base = reinterpret_cast<std::uintptr_t>(buffer.data());
  const std::size_t units = length / 2;
  // The record holds an absolute address, so it is turned into an offset from the buffer's start.
  // Comparing by subtraction, after ruling out an address below the base, avoids the overflow that
  // adding the length to the address could cause. The length is in bytes: 22 bytes are 11 UTF-16
  // units.
  if (address < base || address - base > buffer.size() ||
      buffer.size() - (address - base) < units * 2) {
    return {};
  }
  std::wstring name(units, L'\0');
  std::memcpy(name.data(), buffer.data() + (address - base), units * 2);
  return windows::narrow(name);
}

std::string fallback_name(std::int64_t pid) {
  return pid == 0 ? "System Idle Process" : "PID " + std::to_string(pid);
}

std::optional<std::uint64_t> peak_working_set(DWORD pid) {
  WinHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) {
    return std::nullopt;
  }
  PROCESS_MEMORY_COUNTERS memory{};
  if (!GetProcessMemoryInfo(process.get(), &memory, sizeof memory)) {
    return std::nullopt;
  }
  return memory.PeakWorkingSetSize;
}

// "running" while the process lives; Windows has no sleeping/stopped states to report.
std::optional<std::string> live_status(DWORD pid) {
  // The idle process has no handle to open, so it is answered before OpenProcess would turn it
  // into an absent status.
  if (pid == 0) {
    return std::string("running");
  }
  WinHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) {
    return std::nullopt;
  }
  DWORD code = 0;
  // A process object can outlast its process while somebody holds a handle, so opening it is not
  // enough; the exit code tells whether it has ended.
  if (!GetExitCodeProcess(process.get(), &code) || code != STILL_ACTIVE) {
    return std::nullopt;
  }
  return std::string("running");
}

// Turns running CPU totals into shares by comparing each snapshot with the one before. That
// history has no lock, so calls to sample() on one object must not overlap.
class NtProcessSnapshot : public ProcessSnapshot {
 public:
  NtProcessSnapshot() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll) {
      _query = reinterpret_cast<QueryFunction>(
          reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQuerySystemInformation")));
    }
    if (!_query) {
      throw ProcessSnapshotError("NtQuerySystemInformation is not available");
    }
    // The result is dropped: this call sets the baseline, so the caller's first sample() can
    // already report CPU shares, and a query that fails shows up at construction.
    sample();
  }

  std::vector<ProcessSample> sample() override {
    const std::vector<std::uint8_t> buffer = query();
    const double now = now_seconds();
    // 0 before the first snapshot: no CPU share yet.
    const double elapsed = _prev_time ? now - *_prev_time : 0.0;
    const double ncpu = logical_cpus();
    std::unordered_map<std::int64_t, std::uint64_t> current;
    std::vector<ProcessSample> samples;
    // The offset never passes the buffer's end, because a step larger than the remaining bytes
    // stops the loop below; the unsigned subtraction therefore cannot wrap.
    for (std::size_t offset = 0; buffer.size() - offset >= RECORD_FIXED_BYTES;) {
      ProcessSample sample;
      sample.pid =
          static_cast<std::int64_t>(read_at<std::uint64_t>(buffer, offset + PROCESS_ID_OFFSET));
      const std::uint64_t cpu =
          static_cast<std::uint64_t>(read_at<std::int64_t>(buffer, offset + USER_TIME_OFFSET) +
                                     read_at<std::int64_t>(buffer, offset + KERNEL_TIME_OFFSET));
      // Built afresh on each call, so processes that have ended drop out of the history.
      current[sample.pid] = cpu;
      sample.name = image_name(buffer, offset);
      if (sample.name.empty()) {
        sample.name = fallback_name(sample.pid);
      }
      const auto previous = _prev.find(sample.pid);
      if (elapsed > 0 && previous != _prev.end()) {
        // Both totals become doubles before the subtraction: when a process id is reused, the new
        // total can be lower, and an unsigned difference would wrap to a huge value. The negative
        // result is clamped to 0 instead.
        const double delta =
            (static_cast<double>(cpu) - static_cast<double>(previous->second)) / TICKS_PER_SECOND;
        // Share of the whole machine: 1 CPU second used in 2 seconds on 4 processors is 1 / (2 *
        // 4) * 100 = 12.5.
        sample.cpu_pct = std::clamp(delta / (elapsed * ncpu) * 100.0, 0.0, 100.0);
      }
      sample.cpu_seconds = static_cast<double>(cpu) / TICKS_PER_SECOND;
      sample.wset = read_at<std::uint64_t>(buffer, offset + WORKING_SET_OFFSET);
      sample.peak_wset =
          std::max(sample.wset, read_at<std::uint64_t>(buffer, offset + PEAK_WORKING_SET_OFFSET));
      samples.push_back(std::move(sample));
      const auto next = read_at<std::uint32_t>(buffer, offset + NEXT_ENTRY_OFFSET);
      // A step of 0 marks the last record.
      if (next == 0 || next > buffer.size() - offset) {
        break;
      }
      offset += next;
    }
    // Replaced only after the walk, together with its time. If query() throws, the old pair stays
    // and the next share covers the longer interval.
    _prev = std::move(current);
    _prev_time = now;
    return samples;
  }

  ProcessDetails details(std::int64_t pid) override {
    ProcessDetails details;
    // An id outside the DWORD range would be cut by the casts below and name another process:
    // 4294967296 would become 0. Such ids get details with nothing filled in.
    if (pid < 0 || pid > static_cast<std::int64_t>(MAXDWORD)) {
      return details;
    }
    details.status = live_status(static_cast<DWORD>(pid));
    if (details.status) {
      details.peak_wset = peak_working_set(static_cast<DWORD>(pid));
    }
    return details;
  }

  std::string description() const override { return "NtQuerySystemInformation"; }

 private:
  std::vector<std::uint8_t> query() {
    for (;;) {
      std::vector<std::uint8_t> buffer(_buffer_bytes, 0);
      ULONG needed = 0;
      const auto status = static_cast<ULONG>(_query(SYSTEM_PROCESS_INFORMATION_CLASS, buffer.data(),
                                                    static_cast<ULONG>(buffer.size()), &needed));
      if (status == 0) {
        // The image names are addresses into this very storage. Returning the local vector keeps
        // the storage in place; a copy would make image_name() reject them.
        return buffer;
      }
      if (status != STATUS_INFO_LENGTH_MISMATCH_CODE) {
        char text[64];
        std::snprintf(text, sizeof text, "NtQuerySystemInformation failed 0x%08lX",
                      static_cast<unsigned long>(status));
        throw ProcessSnapshotError(text);
      }
      // Doubling the reported need leaves room for processes that start before the next try, and
      // doubling the current size guarantees growth even if the need is reported as 0. From 1 MiB
      // with 1.5 MiB needed, the next buffer is 3 MiB.
      const std::size_t grown =
          std::max<std::size_t>(2 * static_cast<std::size_t>(needed), 2 * _buffer_bytes);
      if (grown > MAX_BUFFER_BYTES) {
        throw ProcessSnapshotError("NtQuerySystemInformation wants more than " +
                                   std::to_string(MAX_BUFFER_BYTES) + " bytes");
      }
      // Kept for later calls, which then start at a size that was enough before.
      _buffer_bytes = grown;
    }
  }

  QueryFunction _query = nullptr;
  std::size_t _buffer_bytes = INITIAL_BUFFER_BYTES;
  // Process id to CPU ticks, as they stood at _prev_time.
  std::unordered_map<std::int64_t, std::uint64_t> _prev;
  std::optional<double> _prev_time;
};

// The per-process facility: one handle per process, with its own CPU history.
class Win32ProcessCounters : public ProcessCounters {
 public:
  std::vector<ProcessInfo> iterate() override {
    WinHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot.valid()) {
      return {};
    }
    const double now = now_seconds();
    std::vector<ProcessInfo> out;
    std::map<std::int64_t, std::pair<double, double>> seen;
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the structure's size is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry)) {
      WinHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
      // Processes that refuse a handle or their counters are left out of the list and of the
      // history, so one that becomes readable later starts at 0 percent.
      if (!process.valid()) {
        continue;
      }
      FILETIME created{}, exited{}, kernel{}, user{};
      PROCESS_MEMORY_COUNTERS memory{};
      if (!GetProcessTimes(process.get(), &created, &exited, &kernel, &user) ||
          !GetProcessMemoryInfo(process.get(), &memory, sizeof memory)) {
        continue;
      }
      ProcessInfo info;
      info.pid = entry.th32ProcessID;
      info.name = windows::narrow(entry.szExeFile);
      info.cpu_times =
          ProcessCpuTimes{ticks(user) / TICKS_PER_SECOND, ticks(kernel) / TICKS_PER_SECOND};
      info.memory =
          ProcessMemory{memory.WorkingSetSize, memory.PeakWorkingSetSize, memory.WorkingSetSize};
      const double total = info.cpu_times->user + info.cpu_times->system;
      // Reads the previous round's history, which must therefore stay in place until the loop
      // ends. It takes _mutex itself, and that mutex is not recursive, so the lock below is taken
      // only after the loop.
      info.cpu_percent = percent_since_last(info.pid, total, now);
      seen[info.pid] = {total, now};
      out.push_back(std::move(info));
    }
    std::lock_guard lock(_mutex);
    _history = std::move(seen);
    return out;
  }

  std::string status(std::int64_t pid) override {
    if (pid >= 0 && pid <= static_cast<std::int64_t>(MAXDWORD)) {
      if (auto status = live_status(static_cast<DWORD>(pid))) {
        return *status;
      }
    }
    throw ProcessSnapshotError("process " + std::to_string(pid) + " is gone or cannot be read");
  }

  unsigned logical_cpu_count() override { return logical_cpus(); }
  std::string name() const override { return "the Win32 process API"; }

 private:
  // Share of one processor, not of the machine as in sample(): 3 CPU seconds in 2 seconds give
  // 150. The first sight of a process, or no time passed, gives 0.
  double percent_since_last(std::int64_t pid, double total, double now) {
    std::lock_guard lock(_mutex);
    const auto previous = _history.find(pid);
    if (previous == _history.end() || now <= previous->second.second) {
      return 0.0;
    }
    return std::max(0.0,
                    (total - previous->second.first) / (now - previous->second.second) * 100.0);
  }

  std::mutex _mutex;
  std::map<std::int64_t, std::pair<double, double>> _history;  // pid -> (cpu seconds, when)
};

}  // namespace

// Throws ProcessSnapshotError when the native call is missing or the first query fails, which lets
// a caller turn to the counters below.
std::unique_ptr<ProcessSnapshot> make_process_snapshot() {
  return std::make_unique<NtProcessSnapshot>();
}

std::shared_ptr<ProcessCounters> make_process_counters() {
  return std::make_shared<Win32ProcessCounters>();
}

}  // namespace pelorin::platform
