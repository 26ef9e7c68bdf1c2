/*
 * Runs the metrics classes against the live machine instead of fakes. The process table tests
 * start helpers with a known load, size or name, collect rows and look the helper up by pid. Other
 * tests read the system counters, system texts and sensors, where only ranges and formats can be
 * checked because the true values differ by machine. The last one drives the background sampler
 * from start to stop and waits for its first process table.
 */
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "helper_process.h"
#include "listener/metrics/background_sampler.h"
#include "listener/metrics/hardware_monitor.h"
#include "listener/metrics/process_monitor.h"
#include "listener/metrics/resource_sampler.h"
#include "listener/metrics/system_info_sampler.h"
#include "platform/linux/proc_read.h"
#include "platform/process_snapshot.h"
#include "platform/system_counters.h"

extern char** environ;

namespace pelorin {
namespace {

using namespace std::chrono_literals;
using testing::HelperProcess;

// Far above the usual number of processes, so the row limit does not cut off the one a test looks
// for.
constexpr int ALL_ROWS = 100000;

std::unique_ptr<ProcessMonitor> real_monitor(int limit) {
  return std::make_unique<ProcessMonitor>(platform::make_process_counters(),
                                          platform::make_process_snapshot(), limit);
}

// Row pids are text, hence the conversion. The result points into rows, so it is valid only while
// that vector lives unchanged; null means the pid is not listed.
const ProcessRow* find_pid(const std::vector<ProcessRow>& rows, pid_t pid) {
  const auto text = std::to_string(pid);
  const auto it = std::find_if(rows.begin(), rows.end(),
                               [&](const ProcessRow& row) { return row.pid == text; });
  return it == rows.end() ? nullptr : &*it;
}

TEST(ProcSnapshot, CpuBurnerRisesToTheTopOfTheCpuRanking) {
  const unsigned cpus = std::max(1U, platform::make_system_counters()->logical_cpu_count());
  // Between 2 and 4 threads: a single-CPU machine still gets 2, and one with 64 CPUs gets 4, which
  // leaves room for other work.
  const int threads = static_cast<int>(std::clamp(cpus, 2U, 4U));
  // The same expectations must hold with a process snapshot and without one; passing nullptr for
  // it selects the fallback path.
  for (bool fast : {true, false}) {
    SCOPED_TRACE(fast ? "fast path" : "fallback path");
    auto monitor =
        fast ? real_monitor(14)
             : std::make_unique<ProcessMonitor>(platform::make_process_counters(), nullptr, 14);
    auto burner = HelperProcess::burn(threads);
    monitor->collect_processes(false, true);  // baseline with the burner already running
    // CPU use is a difference between two collections, so this second is the interval that the
    // next call measures.
    std::this_thread::sleep_for(1000ms);
    const auto rows = monitor->collect_processes(false, true);
    ASSERT_FALSE(rows.empty());
    const ProcessRow* row = find_pid(rows, burner.pid());
    // Has to be fatal: the loop below stops only on reaching row, and with a null pointer it would
    // run past the end of the rows.
    ASSERT_NE(row, nullptr) << "the burner is not among the busiest processes";
    // Tests or builds running beside this one may burn as much, however many there are; only
    // those may rank above it.
    for (const ProcessRow* above = rows.data(); above != row; ++above) {
      EXPECT_GE(above->sort_cpu, row->sort_cpu) << above->name << " ranks above the burner";
    }
    // Half of one CPU's share of the whole machine. With 8 CPUs that is 100 / 8 * 0.5 = 6.25,
    // while 4 unhindered burner threads would come near 50, so a busy machine still passes.
    EXPECT_GT(row->sort_cpu, 100.0 / cpus * 0.5);
    EXPECT_LE(rows.size(), 14U);
  }
}

TEST(ProcSnapshot, MemoryHolderRanksByItsResidentSizeWithItsPeak) {
  auto monitor = real_monitor(ALL_ROWS);
  constexpr double MIB = 1024.0 * 1024.0;
  // A fixed size: asking for more than the largest process holds made the holder itself the
  // largest, but under ThreadSanitizer, beside other sanitized tests, that came to gigabytes.
  constexpr std::uint64_t MEGABYTES = 256;
  auto holder = HelperProcess::hold_memory(MEGABYTES);
  // One collection is enough here, as resident size needs no earlier baseline. The true as first
  // argument asks for the ranking by memory, where the CPU test passes false.
  const auto rows = monitor->collect_processes(true, true);
  ASSERT_FALSE(rows.empty());
  const ProcessRow* row = find_pid(rows, holder.pid());
  ASSERT_NE(row, nullptr) << "every process is listed";
  // Processes running beside this one may hold as much, however many there are; only those may
  // rank above the holder, and every one below holds less.
  for (const ProcessRow* above = rows.data(); above != row; ++above) {
    EXPECT_GE(above->sort_ram, row->sort_ram) << above->name << " ranks above the holder";
  }
  for (const ProcessRow* below = row + 1; below != rows.data() + rows.size(); ++below) {
    EXPECT_LE(below->sort_ram, row->sort_ram) << below->name << " ranks below the holder";
  }
  // The holder touched 256 MiB; the bound leaves 56 MiB for pages the kernel may have taken back
  // by the time of the reading.
  EXPECT_GE(row->sort_ram, 200.0 * MIB);
  EXPECT_NE(row->ram_peak, "0.00M");
  // Just after touching its pages the holder may not have gone to sleep yet.
  EXPECT_THAT(row->status, ::testing::AnyOf("sleeping", "running"));
}

TEST(ProcSnapshot, OddProcessNameIsLineSafe) {
  // The name has 9 bytes, so the kernel keeps it whole. Its ") " imitates the end of the name
  // field in /proc/<pid>/stat, which would mislead a parser stopping at the first parenthesis. In
  // the expected text '|' has become '/' and the invalid UTF-8 byte 0xff is gone.
  auto holder = HelperProcess::named("a|b) c\xff(d");
  auto monitor = real_monitor(ALL_ROWS);
  const auto rows = monitor->collect_processes(false, true);
  const ProcessRow* row = find_pid(rows, holder.pid());
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->name, "a/b) c(d");
  EXPECT_THAT(row->status, ::testing::AnyOf("sleeping", "running"));
  EXPECT_EQ(row->pid, std::to_string(holder.pid()));
}

TEST(ProcSnapshot, LongNameIsCompletedFromTheCommandLine) {
  // The helper keeps the 15-byte kernel name; the table shows the executable's full name.
  auto holder = HelperProcess::named("metrics_integr");
  auto monitor = real_monitor(ALL_ROWS);
  const auto rows = monitor->collect_processes(false, true);
  // The row checked is the test's own, not the helper's. The kernel name would stop at 15 bytes,
  // "metrics_integra", so the longer text shows that the name was completed; renaming the
  // executable breaks this expectation.
  const ProcessRow* self = find_pid(rows, ::getpid());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->name, "metrics_integration_tes");  // 23 characters of the full name
}

TEST(ProcSnapshot, ProcessesVanishingMidReadNeverBreakTheTable) {
  auto monitor = real_monitor(ALL_ROWS);
  std::atomic<bool> running{true};
  // Starts and reaps short-lived processes without pause, so that some are gone between being
  // listed and being read.
  std::thread churn([&] {
    char truth[] = "/bin/true";
    char* argv[] = {truth, nullptr};
    while (running) {
      pid_t pid = 0;
      if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
      }
    }
  });
  for (int i = 0; i < 30; ++i) {
    std::vector<ProcessRow> rows;
    // Alternates between the memory ranking on even rounds and the CPU ranking on odd ones.
    ASSERT_NO_THROW(rows = monitor->collect_processes(i % 2 == 0, true));
    EXPECT_FALSE(rows.empty());
    // This process lives through the whole test, so its row must be there whatever happens to the
    // others.
    EXPECT_NE(find_pid(rows, ::getpid()), nullptr);
  }
  // Must precede the join, which would otherwise wait for a loop that does not end.
  running = false;
  churn.join();
}

TEST(SystemCounters, ThisMachinesCountersAreInRange) {
  auto counters = platform::make_system_counters();
  // The first result is dropped: the call only sets the starting point for the percentage read 50
  // ms later.
  counters->cpu_percent();
  std::this_thread::sleep_for(50ms);
  const double cpu = counters->cpu_percent();
  EXPECT_GE(cpu, 0.0);
  EXPECT_LE(cpu, 100.0);
  const double memory = counters->memory_percent();
  EXPECT_GT(memory, 0.0);
  EXPECT_LT(memory, 100.0);
  EXPECT_GT(counters->memory_total_bytes(), 64ULL * 1024 * 1024);
  const auto disk = counters->disk_usage(platform::system_disk_path());
  EXPECT_GT(disk.total_bytes, 0U);
  EXPECT_LE(disk.used_bytes, disk.total_bytes);
  EXPECT_NO_THROW(counters->network_bytes());
  // A path that does not exist must be reported by an exception, not by a usage of zero.
  EXPECT_THROW(counters->disk_usage("/no/such/folder/here"), platform::CounterError);
  EXPECT_GE(counters->logical_cpu_count(), 1U);

  ResourceSampler resources;
  EXPECT_GE(resources.get_cpu_percent(), 0);
  EXPECT_LE(resources.get_cpu_percent(), 100);
  EXPECT_GT(resources.get_ram_percent(), 0);
}

TEST(SystemCounters, KeptFilesAreReadAfresh) {
  platform::linux_proc::KeptFile uptime("/proc/uptime");
  std::string first, second;
  ASSERT_TRUE(uptime.read(first));
  // /proc/uptime counts in hundredths of a second, so 30 ms is enough to change its text; equal
  // texts would mean stale content.
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE(uptime.read(second));
  EXPECT_NE(first, second);
  platform::linux_proc::KeptFile missing("/proc/no-such-file");
  EXPECT_FALSE(missing.read(first));
}

TEST(SystemInfo, EightRealTexts) {
  SystemInfoSampler sampler;
  const auto texts = sampler.sample();
  // Zero-filled and passed one byte short, so the name is terminated even if gethostname cuts it.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(texts[0], std::string(host).substr(0, 48));
  EXPECT_EQ(texts[1].rfind("Linux ", 0), 0U) << texts[1];
  for (const auto& text : texts) {
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find('|'), std::string::npos);
    // The limit is 48 characters, and one character takes up to 4 bytes in UTF-8, hence 192 bytes.
    EXPECT_LE(text.size(), 48U * 4);
  }
  EXPECT_NE(texts[7].find('/'), std::string::npos);
  EXPECT_EQ(sampler.sample()[5], texts[5]);
}

TEST(Sensors, RealLibraryLoadsAndTheDiagnosisEndsProperly) {
  HardwareMonitor hw;
  const auto fast = hw.poll_fast();
  // Readings are optional, so a machine without such sensors passes; only a value that is present
  // must be plausible.
  for (const auto& value : {fast.cpu_temp, fast.gpu_temp}) {
    if (value) {
      EXPECT_GT(*value, -60);
      EXPECT_LT(*value, 150);
    }
  }
  if (fast.gpu_load) {
    EXPECT_GE(*fast.gpu_load, 0);
    EXPECT_LE(*fast.gpu_load, 100);
  }
  HardwareMonitor::warn_if_sensors_unavailable(hw, false);
  hw.close();
  // Polling after close must still be possible and give no disk temperature.
  EXPECT_FALSE(hw.poll_slow().disk_temp);
}

TEST(BackgroundSamplerReal, DeliversThisMachinesTable) {
  auto sampler = BackgroundSampler::create(false);
  sampler->start();
  sampler->set_stats_enabled(true);
  sampler->set_temps_enabled(true);
  sampler->set_process_enabled(true);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Version 0 means no table has been delivered yet. The deadline turns a sampler that delivers
  // nothing into a failed assertion below instead of a hang.
  while (sampler->get_process_version() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(sampler->get_process_version(), 1U);
  const auto rows = sampler->get_process_rows();
  EXPECT_FALSE(rows.empty());
  EXPECT_LE(rows.size(), 14U);
  const auto temps = sampler->get_temperatures();
  for (int value : temps) {
    EXPECT_TRUE(value == -1 || (value > -60 && value < 150)) << value;
  }
  EXPECT_GE(sampler->get_network_percent(), 0);
  EXPECT_LE(sampler->get_network_percent(), 100);
  sampler->stop();
}

}  // namespace
}  // namespace pelorin
