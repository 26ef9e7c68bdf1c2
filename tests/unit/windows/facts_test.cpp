/*
 * Asks the platform's factory functions for their real Windows implementations and checks what
 * they report about the running machine. Live figures can't be known beforehand, so most checks
 * are ranges or relations, with the test process itself as the one process sure to exist. Where a
 * CPU reading is expected, the test first spins for a while so that there is time to measure.
 * Facilities that can't be reached are checked too: an unused process id, a missing drive and an
 * absent sensor library.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "platform/hardware_sensors.h"
#include "platform/process_snapshot.h"
#include "platform/system_counters.h"
#include "platform/system_info.h"
#include "wine_check.h"

namespace pelorin::platform {
namespace {

// Spins instead of sleeping, because only a busy thread adds to the process's CPU time. The steady
// clock keeps the span right if the wall clock is set meanwhile.
void burn_cpu(std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  volatile unsigned long long sink = 0;
  while (std::chrono::steady_clock::now() < end) {
    sink = sink + 1;
  }
}

// The returned pointer points into the caller's vector, so it holds only while that vector lives
// and isn't changed. A process id that isn't listed gives nullptr.
const ProcessSample* find_pid(const std::vector<ProcessSample>& samples, std::int64_t pid) {
  const auto it = std::find_if(samples.begin(), samples.end(),
                               [pid](const ProcessSample& s) { return s.pid == pid; });
  return it == samples.end() ? nullptr : &*it;
}

TEST(WindowsProcessSnapshot, OwnProcessIsListedWithItsFigures) {
  auto snapshot = make_process_snapshot();
  // 300 ms of spinning leaves a wide margin over the 0.1 s demanded below: a thread that gets
  // little more than a third of one core still passes.
  burn_cpu(std::chrono::milliseconds(300));
  const auto samples = snapshot->sample();
  ASSERT_GT(samples.size(), 3u);
  const ProcessSample* own = find_pid(samples, GetCurrentProcessId());
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->name, "windows_platform_test.exe");
  EXPECT_GT(own->wset, 0u);
  EXPECT_GE(own->peak_wset, own->wset);
  EXPECT_GT(own->cpu_seconds, 0.1);
  EXPECT_GT(own->cpu_pct, 0.0);
  // These bounds apply to whatever else is running, so a process with several busy threads must
  // not be reported above 100 either.
  for (const auto& sample : samples) {
    EXPECT_FALSE(sample.name.empty());
    EXPECT_GE(sample.cpu_pct, 0.0);
    EXPECT_LE(sample.cpu_pct, 100.0);
  }
  EXPECT_EQ(snapshot->description(), "NtQuerySystemInformation");
}

TEST(WindowsProcessSnapshot, DetailsOfLiveAndVanishedProcesses) {
  auto snapshot = make_process_snapshot();
  const auto own = snapshot->details(GetCurrentProcessId());
  ASSERT_TRUE(own.status.has_value());
  EXPECT_EQ(*own.status, "running");
  ASSERT_TRUE(own.peak_wset.has_value());
  EXPECT_GT(*own.peak_wset, 0u);
  // Process ids are multiples of four; this one is never handed out.
  const auto gone = snapshot->details(0x7FFFFFF1);
  // Here a process that doesn't exist shows as empty fields, whereas status() of the process
  // counters throws for the same id.
  EXPECT_FALSE(gone.status.has_value());
  EXPECT_FALSE(gone.peak_wset.has_value());
}

TEST(WindowsProcessCounters, FallbackFacilityListsThisProcess) {
  auto counters = make_process_counters();
  EXPECT_GE(counters->logical_cpu_count(), 1u);
  const auto processes = counters->iterate();
  const auto own = std::find_if(processes.begin(), processes.end(), [](const ProcessInfo& p) {
    return p.pid == static_cast<std::int64_t>(GetCurrentProcessId());
  });
  ASSERT_NE(own, processes.end());
  ASSERT_TRUE(own->memory.has_value());
  EXPECT_GT(own->memory->rss, 0u);
  EXPECT_EQ(counters->status(GetCurrentProcessId()), "running");
  EXPECT_THROW(counters->status(0x7FFFFFF1), std::exception);
}

TEST(WindowsSystemCounters, LoadsAreInRange) {
  auto counters = make_system_counters();
  // The first reading is thrown away; the second one, taken after 200 ms of load, is the one
  // checked.
  counters->cpu_percent();
  burn_cpu(std::chrono::milliseconds(200));
  const double cpu = counters->cpu_percent();
  EXPECT_GE(cpu, 0.0);
  EXPECT_LE(cpu, 100.0);
  const double memory = counters->memory_percent();
  EXPECT_GT(memory, 0.0);
  EXPECT_LT(memory, 100.0);
  EXPECT_GT(counters->memory_total_bytes(), 64ull * 1024 * 1024);
  const DiskUsage disk = counters->disk_usage(system_disk_path());
  EXPECT_GT(disk.total_bytes, 0u);
  EXPECT_LE(disk.used_bytes, disk.total_bytes);
  EXPECT_NO_THROW(counters->network_bytes());
  EXPECT_GE(counters->logical_cpu_count(), 1u);
  EXPECT_THROW(counters->disk_usage("Q:\\no\\such\\drive\\"), CounterError);
}

TEST(WindowsSystemCounters, DiskIsTheRootOfTheWorkingDrive) {
  const std::string path = system_disk_path();
  ASSERT_EQ(path.size(), 3u) << path;
  EXPECT_EQ(path.substr(1), ":\\");
}

TEST(WindowsSystemInfo, FixedFacts) {
  auto info = make_system_info_source();
  EXPECT_FALSE(info->host_name().empty());
  EXPECT_EQ(info->os_name(), "Windows");
  const std::string release = info->os_release();
  EXPECT_FALSE(release.empty());
  const std::string description = info->os_description();
  // rfind with start position 0 can match only at the beginning, which makes this a prefix test:
  // with release "10" the description must start with "Windows-10-".
  EXPECT_EQ(description.rfind("Windows-" + release + "-", 0), 0u) << description;
  EXPECT_NE(description.find("-SP"), std::string::npos);
  EXPECT_EQ(info->os_version().find('.') != std::string::npos, true);
  EXPECT_EQ(info->machine(), "AMD64");
  // Wine fills ProcessorNameString from the host's CPU.
  EXPECT_FALSE(info->processor_name().empty());
  EXPECT_NE(make_gpu_enumerator(), nullptr);
  EXPECT_NO_THROW(make_gpu_enumerator()->gpu_names());
}

TEST(WindowsSensors, LibreHardwareMonitorReportsItselfMissing) {
  auto computer = make_sensor_computer();
  ASSERT_NE(computer, nullptr);
  EXPECT_EQ(computer->library_name(), "LibreHardwareMonitor");
  EXPECT_THROW(computer->open(), SensorError);
  // After the failed open() the object must still be usable and simply list no hardware.
  EXPECT_TRUE(computer->hardware().empty());
}

}  // namespace
}  // namespace pelorin::platform
