/*
 * Tests how HardwareMonitor loads a sensor library, sorts its sensors into caches and turns polls
 * into whole-degree readings. One group runs the Linux hwmon reader over fixture folders, and the
 * others run over in-memory fakes whose values and failures change between polls. Construction
 * already opens the library, fills the caches and prints messages, so output capture, the verbose
 * flag and failure switches for loading must be set before it. Counters are compared with values
 * taken after construction where its own calls would blur the result.
 */
#include "listener/metrics/hardware_monitor.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/trace.h"
#include "fake_sensors.h"
#include "fakes/manual_clock.h"
#include "metrics_test_support.h"
#include "platform/linux/sensors_tree.h"

namespace pelorin {
namespace {

using testing::CapturedLines;
using testing::FakeComputer;
using testing::FakeItem;
using testing::metrics_fixture;

// The default clock is made anew for each call and the caller keeps no handle to it, so time
// stands still for these monitors. Tests that depend on elapsed time pass their own clock.
std::unique_ptr<HardwareMonitor> monitor_over(
    std::vector<std::shared_ptr<platform::HardwareItem>> items,
    std::shared_ptr<Clock> clock = std::make_shared<ManualClock>()) {
  return std::make_unique<HardwareMonitor>(std::make_unique<FakeComputer>(std::move(items)),
                                           std::move(clock));
}

std::unique_ptr<HardwareMonitor> monitor_over_fixture_root(const std::filesystem::path& root) {
  return std::make_unique<HardwareMonitor>(platform::linux_sensors::make_hwmon_computer(root),
                                           std::make_shared<ManualClock>());
}

std::unique_ptr<HardwareMonitor> monitor_over_fixture(std::string_view tree) {
  return monitor_over_fixture_root(metrics_fixture(tree));
}

TEST(HardwareMonitorTree, AmdDesktopTreeReadsThroughTheNaturalNames) {
  // Capture must begin before the monitor is built, because the success line is printed during
  // construction.
  CapturedLines lines;
  auto hw = monitor_over_fixture("hwmon_amd");
  ASSERT_TRUE(hw->initialized());
  const auto sizes = hw->cache_sizes();
  EXPECT_EQ(sizes.cpu, 2U);       // Tctl, Tccd1
  EXPECT_EQ(sizes.gpu, 3U);       // edge, junction (a hot 126), mem
  EXPECT_EQ(sizes.mobo, 4U);      // the Super I/O chip; acpitz and iwlwifi are not cached
  EXPECT_EQ(sizes.disk, 3U);      // nvme Composite, Sensor 1, Sensor 2
  EXPECT_EQ(sizes.gpu_load, 1U);  // gpu_busy_percent
  const auto fast = hw->poll_fast();
  EXPECT_EQ(fast.cpu_temp, 55);  // Tctl 54.875, not the hotter Tccd1
  EXPECT_EQ(fast.gpu_temp, 47);  // edge, named GPU Core
  EXPECT_EQ(fast.gpu_load, 37);
  const auto slow = hw->poll_slow();
  EXPECT_EQ(slow.mobo_temp, 33);  // SYSTIN, not the hotter AUXTIN0
  EXPECT_EQ(slow.disk_temp, 39);  // Composite 38.85
  EXPECT_EQ(lines.lines().front(), "hwmon initialized successfully.");
}

// Readings that are missing or implausible must come back as no value, not as 0, while the other
// sensors of the same tree still work.
TEST(HardwareMonitorTree, IntelTreeWithGarbageAndEmptyValues) {
  auto hw = monitor_over_fixture("hwmon_intel");
  const auto fast = hw->poll_fast();
  EXPECT_EQ(fast.cpu_temp, 71);  // Package id 0
  EXPECT_EQ(fast.gpu_temp, 52);  // nouveau temp1 as GPU Core
  EXPECT_FALSE(fast.gpu_load);   // nouveau has no busy percentage
  const auto slow = hw->poll_slow();
  // No preferred name: the highest reading. An empty file, 127 and -128 (unconnected inputs)
  // are no values.
  EXPECT_EQ(slow.mobo_temp, 40);
  EXPECT_FALSE(slow.disk_temp);  // drivetemp reports garbage
}

// The digits in the file name do not fit a 32-bit integer. Such a file must not stop the scan: the
// valid input beside it is still read, and its 45000 thousandths of a degree give 45.
TEST(HardwareMonitorTree, AnInputNumberPastTheRangeIsPassedOver) {
  const auto root =
      std::filesystem::temp_directory_path() /
      ("pelorin-hwmon-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::create_directories(root / "hwmon0");
  const auto write = [&](const char* name, const char* text) {
    std::ofstream(root / "hwmon0" / name) << text;
  };
  write("name", "coretemp\n");
  write("temp1_input", "45000\n");
  write("temp1_label", "Package id 0\n");
  write("temp99999999999_input", "50000\n");
  {
    // The monitor lives in its own block, so it is destroyed before the folder it reads is
    // removed.
    auto hw = monitor_over_fixture_root(root);
    EXPECT_TRUE(hw->initialized());
    EXPECT_EQ(hw->poll_fast().cpu_temp, 45);
  }
  std::filesystem::remove_all(root);
}

// Whether lm-sensors is installed is told by its sensors-detect, looked for in real folders.
TEST(HardwareMonitorTree, NoChipsDiagnosisTellsAMissingPackageFromNoChips) {
  // The process id keeps test processes that run side by side out of each other's folders.
  const std::filesystem::path tools =
      std::filesystem::temp_directory_path() / ("pelorin-sbin-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tools / "empty");
  std::filesystem::create_directories(tools / "sbin");
  std::ofstream(tools / "sbin" / "sensors-detect") << "#!/bin/sh\n";
  std::filesystem::permissions(tools / "sbin" / "sensors-detect",
                               std::filesystem::perms::owner_all);
  // A file with the right name but no execute permission must not count as an installed tool. It
  // stands first in both search paths, so the second case also shows that the search goes on past
  // it to the next folder.
  std::ofstream(tools / "empty" / "sensors-detect") << "not executable";
  std::filesystem::permissions(tools / "empty" / "sensors-detect",
                               std::filesystem::perms::owner_read);
  struct Case {
    std::string search_path;
    std::string first_advice;
  };
  const Case cases[] = {
      {(tools / "empty").string() + ":" + (tools / "none").string(),
       "  No sensor chips were found. Install the lm-sensors package, run"},
      {(tools / "empty").string() + ":" + (tools / "sbin").string(),
       "  No sensor chips were found, though lm-sensors is installed: run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.search_path);
    // The fixture has no chips, so the four kinds are all missing and the two cases differ only in
    // the first line of advice.
    auto hw = std::make_unique<HardwareMonitor>(
        platform::linux_sensors::make_hwmon_computer(metrics_fixture("hwmon_none"), c.search_path));
    CapturedLines lines;
    HardwareMonitor::warn_if_sensors_unavailable(*hw, false);
    const std::vector<std::string> expected = {
        "No readable sensor for: CPU, GPU, motherboard, disk.", c.first_advice,
        "  'sudo sensors-detect' and load the kernel modules it suggests.",
        "  Missing values are reported as N/A on the device.", ""};
    EXPECT_EQ(lines.lines(), expected);
  }
  std::filesystem::remove_all(tools);
}

// The GPU load is missing from this tree too, yet the message names the disk alone, because the
// diagnosis is about temperatures. Passing true for estimation replaces the closing N/A line with
// the two lines on synthesised values.
TEST(HardwareMonitorTree, DiagnosisNamesOnlyWhatIsMissing) {
  auto hw = monitor_over_fixture("hwmon_intel");
  CapturedLines lines;
  HardwareMonitor::warn_if_sensors_unavailable(*hw, true);
  const std::vector<std::string> expected = {
      "No readable sensor for: disk.",
      "  disk: NVMe drives report through the nvme driver; for SATA drives",
      "  load the drivetemp module ('sudo modprobe drivetemp').",
      "  --estimate-temps is ON: missing values are SYNTHESISED from CPU load",
      "  and will not match HWMonitor.",
      ""};
  EXPECT_EQ(lines.lines(), expected);
}

// With every temperature readable not even the trailing blank line is printed, which the other
// diagnoses end with.
TEST(HardwareMonitorTree, EverythingReadablePrintsNothing) {
  auto hw = monitor_over_fixture("hwmon_amd");
  CapturedLines lines;
  HardwareMonitor::warn_if_sensors_unavailable(*hw, false);
  EXPECT_TRUE(lines.lines().empty());
}

// A null library says nothing at construction, and the warning is what reports it later. A library
// that is present but fails to open is reported at once, followed by a blank line.
TEST(HardwareMonitorLoad, MissingLibraryIsSilentAndFailingOneIsReported) {
  {
    CapturedLines lines;
    HardwareMonitor hw(nullptr);
    EXPECT_FALSE(hw.initialized());
    EXPECT_TRUE(lines.lines().empty());
    EXPECT_FALSE(hw.poll_fast().cpu_temp);
    HardwareMonitor::warn_if_sensors_unavailable(hw, false);
    EXPECT_EQ(lines.lines().front(),
              "Sensor library unavailable -- temperatures will show as N/A.");
  }
  CapturedLines lines;
  auto computer = std::make_unique<FakeComputer>();
  computer->fail_open = true;
  // Taken before the move, since the pointer to the computer is empty afterwards.
  auto closes = computer->closes;
  {
    HardwareMonitor hw(std::move(computer));
    EXPECT_FALSE(hw.initialized());
    hw.close();
    // Two explicit closes and then the destructor must add up to one close of the library, even
    // though it never opened.
    hw.close();
  }
  EXPECT_EQ(*closes, 1);
  const std::vector<std::string> expected = {
      "fake-sensors not available (no driver). Falling back to standard sensors.", ""};
  EXPECT_EQ(lines.lines(), expected);
}

// When the first library fails, its fallback takes over both polling and closing. The monitor then
// counts as initialized, though the failure message is still printed.
TEST(HardwareMonitorLoad, StandardSensorsStandInForALibraryThatFails) {
  auto zone = std::make_shared<FakeItem>("Motherboard", "ACPI thermal zones");
  zone->add("Temperature", "_TZ.TZ00", 31.0);
  CapturedLines lines;
  auto computer = std::make_unique<FakeComputer>();
  computer->fail_open = true;
  // A set tree is what makes the fake offer a fallback at all; left unset, the monitor would get
  // none.
  computer->standard_sensors = std::vector<std::shared_ptr<platform::HardwareItem>>{zone};
  auto closes = computer->closes;
  auto standard_closes = computer->standard_closes;
  {
    HardwareMonitor hw(std::move(computer));
    ASSERT_TRUE(hw.initialized());
    EXPECT_EQ(*closes, 1);  // the library that failed is closed when the standard ones open
    EXPECT_EQ(hw.poll_slow().mobo_temp, 31);
    EXPECT_FALSE(hw.poll_fast().cpu_temp.has_value());
    hw.close();
  }
  // Checked after the monitor is gone, so the explicit close and the destructor together closed
  // the fallback once.
  EXPECT_EQ(*standard_closes, 1);
  const std::vector<std::string> expected = {
      "fake-sensors not available (no driver). Falling back to standard sensors.", ""};
  EXPECT_EQ(lines.lines(), expected);
}

// Both libraries fail here. The one that was given first has to stay alive, because the later
// warning still takes its name and its advice for each missing kind from it.
TEST(HardwareMonitorLoad, UnavailableLibraryAdvisesWhatWouldBringTemperatures) {
  auto computer = std::make_unique<FakeComputer>();
  computer->fail_open = true;
  // An empty tree is enough, as opening fails before any item is asked for.
  computer->standard_sensors = std::vector<std::shared_ptr<platform::HardwareItem>>{};
  computer->standard_fails = true;
  auto closes = computer->closes;
  auto standard_closes = computer->standard_closes;
  CapturedLines lines;
  HardwareMonitor hw(std::move(computer));
  EXPECT_FALSE(hw.initialized());
  EXPECT_EQ(*standard_closes, 1);  // the standard sensors that failed are closed at once
  EXPECT_EQ(*closes, 0);           // the library stays, for its messages and close()
  HardwareMonitor::warn_if_sensors_unavailable(hw, false);
  const std::vector<std::string> expected = {
      "fake-sensors not available (no driver). Falling back to standard sensors.",
      "",
      "fake-sensors unavailable -- temperatures will show as N/A.",
      "  advice for CPU",
      "  advice for GPU",
      "  advice for motherboard",
      "  advice for disk",
      ""};
  EXPECT_EQ(lines.lines(), expected);
}

TEST(HardwareMonitorLoad, TheCacheTraceCarriesTheLibrarysShortName) {
  auto cpu = std::make_shared<FakeItem>("Cpu", "Ryzen");
  cpu->add("Temperature", "Tctl", 50.0);
  for (const auto& [short_name, expected] : std::vector<std::pair<std::string, std::string>>{
           {"LHM", "LHM sensors cached: cpu=1 gpu=0 mobo=0 disk=0 gpuload=0"},
           {"", "Sensors cached: cpu=1 gpu=0 mobo=0 disk=0 gpuload=0"}}) {
    auto computer =
        std::make_unique<FakeComputer>(std::vector<std::shared_ptr<platform::HardwareItem>>{cpu});
    computer->short_name = short_name;
    CapturedLines lines;
    // The trace is written while the constructor fills the caches, so the flag must be on before
    // that. It is global, so it is switched off again before the checks to keep it from reaching
    // other tests.
    VERBOSE.store(true);
    HardwareMonitor hw(std::move(computer));
    VERBOSE.store(false);
    const auto all = lines.lines();
    // Searched for rather than compared by position, since verbose construction may print other
    // lines as well.
    EXPECT_NE(std::find(all.begin(), all.end(), expected), all.end()) << expected;
  }
}

// The upper limit is exclusive: 126.9 is kept and 127.0 is not. Zero and moderate frost are real
// readings, so 0.0 must not be confused with a missing value.
TEST(HardwareMonitorTree, PlausibleTemperatureRange) {
  using platform::linux_sensors::plausible_temperature;
  const std::vector<std::pair<double, bool>> cases = {
      {-128.0, false}, {-55.0, false}, {-20.0, true},  {0.0, true},
      {126.9, true},   {127.0, false}, {255.5, false}, {std::nan(""), false}};
  for (const auto& [celsius, kept] : cases) {
    EXPECT_EQ(plausible_temperature(celsius).has_value(), kept) << celsius;
  }
  EXPECT_FALSE(plausible_temperature(std::nullopt));
}

// Type and name both count, and the order of the rows matters: a Storage item called "gpu cache
// drive" is a GPU, because the GPU row is tried before the disk row. An unhelpful type such as
// Other can still be settled by the name, as with cpu_thermal.
TEST(HardwareMonitorClassify, FirstMatchingRowDecides) {
  using C = HardwareMonitor::Category;
  const std::vector<std::tuple<std::string, std::string, C>> cases = {
      {"Cpu", "AMD Ryzen", C::cpu},          {"Other", "cpu_thermal", C::cpu},
      {"GpuNvidia", "RTX", C::gpu},          {"Motherboard", "B550", C::mobo},
      {"SuperIO", "nct6798", C::mobo},       {"Mainboard", "x", C::mobo},
      {"Storage", "Samsung", C::disk},       {"nvme", "x", C::disk},
      {"Memory", "DIMM", C::none},           {"Other", "iwlwifi", C::none},
      {"Storage", "gpu cache drive", C::gpu}};
  for (const auto& [type, name, category] : cases) {
    EXPECT_EQ(HardwareMonitor::classify(type, name), category) << type << "/" << name;
  }
}

struct CpuFixture {
  std::shared_ptr<FakeItem> cpu = std::make_shared<FakeItem>("Cpu", "cpu0");
};

// Core Average at 50 is chosen over the hotter CPU Package at 80. Once it has no value the choice
// falls to the package, but the smoothing history carries over the change of sensor, so the result
// does not jump to 80.
TEST(HardwareMonitorSelect, PreferredNameWinsAndPassesOverMissingValues) {
  auto cpu = std::make_shared<FakeItem>("Cpu", "cpu0");
  auto average = cpu->add("Temperature", "Core Average", 50);
  cpu->add("Temperature", "CPU Package", 80);
  auto hw = monitor_over({cpu});
  EXPECT_EQ(hw->poll_fast().cpu_temp, 50);
  average->set(std::nullopt);
  // Smoothing starts from 50: 0.3 * 80 + 0.7 * 50 = 59.
  EXPECT_EQ(hw->poll_fast().cpu_temp, 59);
}

// The preferred name need not be the whole sensor name: Tctl is found inside the longer one, so 61
// wins over the hotter core at 90.
TEST(HardwareMonitorSelect, CoreNamedTctlTdieIsReadThroughTctl) {
  auto cpu = std::make_shared<FakeItem>("Cpu", "k10temp");
  cpu->add("Temperature", "Core #1", 90);
  cpu->add("Temperature", "Core (Tctl/Tdie)", 61);
  EXPECT_EQ(monitor_over({cpu})->poll_fast().cpu_temp, 61);
}

// Distances and limits are reported as temperatures but do not measure one. They are kept out when
// the cache is built, so they cannot be picked later as the highest reading.
TEST(HardwareMonitorSelect, SkipTokensAreNeverCachedAndOtherTypesIgnored) {
  auto cpu = std::make_shared<FakeItem>("Cpu", "cpu0");
  cpu->add("Temperature", "CPU Core #1 Distance to TjMax", 30);
  cpu->add("Load", "CPU Total", 99);
  auto disk = std::make_shared<FakeItem>("Storage", "ssd");
  disk->add("Temperature", "Warning Temperature", 70);
  disk->add("Temperature", "Critical Temperature", 80);
  auto hw = monitor_over({cpu, disk});
  EXPECT_EQ(hw->cache_sizes().cpu, 0U);
  EXPECT_EQ(hw->cache_sizes().disk, 0U);
  EXPECT_FALSE(hw->poll_fast().cpu_temp);
  EXPECT_FALSE(hw->poll_slow().disk_temp);
  EXPECT_EQ(cpu->updates, 1);  // only at caching: an item without cached sensors is not polled
}

// No preferred name matches here, so the highest usable reading decides. Infinity or the 99 behind
// the throwing sensor would win if either counted.
TEST(HardwareMonitorSelect, GarbageValuesCountAsNone) {
  auto mobo = std::make_shared<FakeItem>("Motherboard", "board");
  mobo->add("Temperature", "Temp A", std::numeric_limits<double>::quiet_NaN());
  mobo->add("Temperature", "Temp B", std::numeric_limits<double>::infinity());
  auto throwing = mobo->add("Temperature", "Temp C", 99);
  throwing->throws = true;
  mobo->add("Temperature", "Temp D", 41.5);  // ties to even
  EXPECT_EQ(monitor_over({mobo})->poll_slow().mobo_temp, 42);
}

// Loads are forced into 0 to 100, so 140 gives 100 and -5 gives 0. A GPU temperature that drops
// out keeps its last value of 55, unlike the CPU temperature, which is then reported as missing.
TEST(HardwareMonitorFast, GpuLoadClampedAndGpuTemperatureHeld) {
  auto gpu = std::make_shared<FakeItem>("GpuAmd", "radeon");
  auto temp = gpu->add("Temperature", "GPU Core", 55);
  auto load = gpu->add("Load", "GPU Core", 140);
  auto hw = monitor_over({gpu});
  auto reading = hw->poll_fast();
  EXPECT_EQ(reading.gpu_temp, 55);
  EXPECT_EQ(reading.gpu_load, 100);
  temp->set(std::nullopt);
  load->set(-5);
  reading = hw->poll_fast();
  EXPECT_EQ(reading.gpu_temp, 55);
  EXPECT_EQ(reading.gpu_load, 0);
}

TEST(HardwareMonitorFast, CpuSmoothingSequence) {
  auto cpu = std::make_shared<FakeItem>("Cpu", "cpu0");
  auto package = cpu->add("Temperature", "CPU Package");
  auto hw = monitor_over({cpu});
  std::vector<int> seen;
  for (double value : {60.0, 70.0, 70.0, 70.0, 50.0}) {
    package->set(value);
    seen.push_back(hw->poll_fast().cpu_temp.value_or(-1));
  }
  EXPECT_EQ(seen, (std::vector<int>{60, 63, 65, 67, 62}));
  package->set(std::nullopt);
  // A missing reading is passed on as missing but leaves the smoothed 61.599 in place, so the next
  // poll continues from it instead of starting afresh.
  EXPECT_FALSE(hw->poll_fast().cpu_temp);
  package->set(50);
  EXPECT_EQ(hw->poll_fast().cpu_temp, 58);  // 0.3 * 50 + 0.7 * 61.599 = 58.1
}

TEST(HardwareMonitorFast, FailingItemIsSkippedOthersStillRefreshed) {
  auto cpu = std::make_shared<FakeItem>("Cpu", "cpu0");
  cpu->add("Temperature", "CPU Package", 45);
  auto gpu = std::make_shared<FakeItem>("Gpu", "gpu0");
  gpu->add("Temperature", "GPU Core", 40);
  auto hw = monitor_over({cpu, gpu});
  // Set after construction, so the sensor is already cached and the failure hits a poll rather
  // than the caching.
  cpu->fail_update = true;
  const int before = gpu->updates;
  const auto reading = hw->poll_fast();
  EXPECT_EQ(gpu->updates, before + 1);
  EXPECT_EQ(reading.cpu_temp, 45);  // the value of the last good update is still read
  EXPECT_EQ(reading.gpu_temp, 40);
}

TEST(HardwareMonitorRediscovery, AtMostOncePerTenSecondsAndNeverDuplicates) {
  // The clock starts at 5, below the ten-second limit, so the search on the first poll cannot come
  // from comparing the time with a last search at zero.
  auto clock = std::make_shared<ManualClock>(5.0);
  auto gpu = std::make_shared<FakeItem>("GpuNvidia", "rtx");
  gpu->add("Load", "GPU Core", 10);  // no temperature sensor yet
  auto computer =
      std::make_unique<FakeComputer>(std::vector<std::shared_ptr<platform::HardwareItem>>{gpu});
  auto calls = computer->hardware_calls;
  HardwareMonitor hw(std::move(computer), clock);
  // Building the caches asks for the tree as well, so later counts are taken relative to this.
  const int after_build = *calls;
  hw.poll_fast();  // first poll searches at once
  EXPECT_EQ(*calls, after_build + 1);
  // The search was at 5 s and these polls run from 6 to 15 s, so the last falls exactly on the
  // limit. The half second after the loop is what passes it.
  for (int i = 0; i < 10; ++i) {
    clock->advance(1.0);
    hw.poll_fast();
  }
  EXPECT_EQ(*calls, after_build + 1);  // exactly 10 s later is not more than 10 s
  clock->advance(0.5);
  hw.poll_fast();
  EXPECT_EQ(*calls, after_build + 2);
  EXPECT_EQ(hw.cache_sizes().gpu_load, 1U);  // the load sensor was not added twice
  gpu->add("Temperature", "GPU Core", 66);
  // The previous search was at 15.5 s, so 26.5 s allows another, which finds the new sensor and
  // reads it in the same poll.
  clock->advance(11.0);
  EXPECT_EQ(hw.poll_fast().gpu_temp, 66);
  // Well past the limit, so the cached temperature alone holds the search back.
  clock->advance(30.0);
  hw.poll_fast();
  EXPECT_EQ(*calls, after_build + 3);  // a cached GPU temperature ends the searching
  EXPECT_EQ(hw.cache_sizes().gpu, 1U);
}

TEST(HardwareMonitorClose, PollsAfterCloseGiveNothing) {
  auto cpu = std::make_shared<FakeItem>("Cpu", "cpu0");
  cpu->add("Temperature", "CPU Package", 45);
  auto hw = monitor_over({cpu});
  hw->close();
  hw->close();
  // This tells that loading succeeded, not that the monitor is still open, so it cannot be used to
  // check whether polls will give values.
  EXPECT_TRUE(hw->initialized());
  EXPECT_FALSE(hw->poll_fast().cpu_temp);
  EXPECT_FALSE(hw->poll_slow().mobo_temp);
}

// Only missing values are filled in, and a missing GPU stays missing because nothing is estimated
// for it. A GPU reading of 0 is a present value and is kept. The GPU also feeds the estimates: at
// load 100, going from 70 to 90 lifts the CPU from 97 to 98, the motherboard from 55 to 57 and the
// disk from 42 to 44.
TEST(EstimateMissing, ExamplesAndPresentValuesUnchanged) {
  using T = HardwareMonitor::TemperatureSet;
  const std::vector<std::tuple<int, std::optional<int>, T>> cases = {
      {0, std::nullopt, T{48, std::nullopt, 40, 40}},
      {100, 70, T{97, 70, 55, 42}},
      {100, 90, T{98, 90, 57, 44}},
      {50, 0, T{71, 0, 46, 40}},
  };
  for (const auto& [load, gpu, expected] : cases) {
    EXPECT_EQ(
        HardwareMonitor::estimate_missing(std::nullopt, gpu, std::nullopt, std::nullopt, load),
        expected)
        << load;
  }
  // At load 100 the estimates would lie far higher, so the unchanged 61, 33 and 29 show that
  // measured values are not blended with them.
  EXPECT_EQ(HardwareMonitor::estimate_missing(61, std::nullopt, 33, 29, 100),
            (T{61, std::nullopt, 33, 29}));
}

}  // namespace
}  // namespace pelorin
