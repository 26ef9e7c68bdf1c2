/*
 * Checks how process tables are ranked, cut and formatted, and how the row limit is read from
 * platformio.ini. A monitor given a snapshot takes its rows from there; one given a null snapshot
 * works from the counters instead, which adds CPU scaling and remembered RAM peaks. Both kinds of
 * test fill a fake's rows first, then call collect_processes, whose first argument picks RAM over
 * CPU as the leading sort key. The remaining tests call the two formatters directly or write a
 * small ini file for load_process_limit.
 */
#include "listener/metrics/process_monitor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "fake_processes.h"

namespace pelorin {
namespace {

using platform::ProcessInfo;
using platform::ProcessSample;
using testing::FakeCounters;
using testing::FakeSnapshot;

constexpr std::uint64_t MIB = std::uint64_t{1024} * 1024;

struct FastRig {
  // Shared with the fake snapshot that the monitor owns, so a test can change the rows between
  // collections and read the recorded calls afterwards.
  std::shared_ptr<FakeSnapshot::State> state = std::make_shared<FakeSnapshot::State>();
  std::shared_ptr<FakeCounters> counters = std::make_shared<FakeCounters>();
  std::unique_ptr<ProcessMonitor> monitor(int limit = 14) {
    return std::make_unique<ProcessMonitor>(counters, std::make_unique<FakeSnapshot>(state), limit);
  }
};

std::vector<std::string> names(const std::vector<ProcessRow>& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    out.push_back(row.name);
  }
  return out;
}

// The three rows at 5.0 % separate the tie-breakers: Gamma leads with 200 MiB, then beta comes
// before alpha at equal RAM because names run backwards.
TEST(ProcessMonitorFast, RanksByCpuThenRamThenReverseName) {
  FastRig rig;
  rig.state->rows = {{1, "alpha", 5.0, 10, 100 * MIB, 0},
                     {2, "beta", 5.0, 10, 100 * MIB, 0},
                     {3, "Gamma", 5.0, 10, 200 * MIB, 0},
                     {4, "busy", 50.0, 10, 1 * MIB, 0},
                     {5, "idle-ish", 0.0, 10, 900 * MIB, 0}};
  auto monitor = rig.monitor();
  EXPECT_EQ(names(monitor->collect_processes(false)),
            (std::vector<std::string>{"busy", "Gamma", "beta", "alpha", "idle-ish"}));
  EXPECT_EQ(names(monitor->collect_processes(true)),
            (std::vector<std::string>{"idle-ish", "Gamma", "beta", "alpha", "busy"}));
}

TEST(ProcessMonitorFast, EqualKeysKeepGatheringOrder) {
  FastRig rig;
  // The pids 7, 3, 9 are neither ascending nor descending, so a pid used as a last tie-breaker
  // would show up as a changed order.
  rig.state->rows = {
      {7, "same", 1.0, 1, MIB, 0}, {3, "same", 1.0, 1, MIB, 0}, {9, "SAME", 1.0, 1, MIB, 0}};
  const auto rows = rig.monitor()->collect_processes(false);
  ASSERT_EQ(rows.size(), 3U);
  EXPECT_EQ(rows[0].pid, "7");
  EXPECT_EQ(rows[1].pid, "3");
  EXPECT_EQ(rows[2].pid, "9");
}

TEST(ProcessMonitorFast, LimitCutsAfterRankingAndStatusOnlyForKeptRows) {
  FastRig rig;
  for (int pid = 1; pid <= 30; ++pid) {
    std::string name = "p";
    name += std::to_string(pid);  // not "p" + ...: a false -Wrestrict of GCC 12 at -O2
    rig.state->rows.push_back({pid, name, pid * 1.0, 0, MIB, 0});
  }
  // Only pid 30 gets details: status, peak and full name. Rows 29 and 28 have to fall back to
  // "unknown", the current RAM as peak and the name from the snapshot.
  rig.state->details[30] = {"running", 50 * MIB, "p30-with-its-full-name"};
  const auto rows = rig.monitor(3)->collect_processes(false);
  ASSERT_EQ(rows.size(), 3U);
  EXPECT_EQ(rows[0].pid, "30");
  EXPECT_EQ(rows[0].status, "running");
  EXPECT_EQ(rows[0].ram_peak, "50.0M");
  EXPECT_EQ(rows[0].name, "p30-with-its-full-name");  // a cut name completed for the row sent
  EXPECT_EQ(rows[1].name, "p29");
  EXPECT_EQ(rows[1].status, "unknown");  // vanished before its status was read
  EXPECT_EQ(rows[1].ram_peak, rows[1].ram);
  // Exactly one detail read per kept row, in table order; the 27 rows that were cut cost none.
  EXPECT_EQ(rig.state->detail_calls, (std::vector<std::int64_t>{30, 29, 28}));
}

TEST(ProcessMonitorFast, ZeroLimitAndEmptySnapshotGiveEmptyTables) {
  FastRig rig;
  rig.state->rows = {{1, "a", 1.0, 0, MIB, 0}};
  EXPECT_TRUE(rig.monitor(0)->collect_processes(false).empty());
  rig.state->rows.clear();
  EXPECT_TRUE(rig.monitor()->collect_processes(true).empty());
}

// The pid 0 row would lead the table with its 90 %, so its absence comes from the second argument
// and not from ranking or the limit.
TEST(ProcessMonitorFast, HideIdleLeavesOutPidZeroOnly) {
  FastRig rig;
  rig.state->rows = {{0, "System Idle Process", 90.0, 5, 0, 0}, {4, "System", 1.0, 5, MIB, 0}};
  auto monitor = rig.monitor();
  EXPECT_EQ(names(monitor->collect_processes(false, true)), (std::vector<std::string>{"System"}));
  EXPECT_EQ(names(monitor->collect_processes(false, false)),
            (std::vector<std::string>{"System Idle Process", "System"}));
}

TEST(ProcessMonitorFast, FieldsAreFormattedAndLineSafe) {
  FastRig rig;
  // Each value is too long or holds a character the output can't carry. The name is cut to 23
  // characters, the pid to 9 and the status to 11, and "|" becomes "/". The time 3725.9 s is 1 h,
  // 2 min and 5.9 s, with the fraction dropped.
  rig.state->rows = {
      {123456789012, "a|very long process name that goes on", 12.345, 3725.9, 5 * MIB + MIB / 2, 0},
      {8, "tab\tname\xff", 0.0, -4, 0, 0}};
  rig.state->details[123456789012] = {"disk-sleep|x", std::nullopt, std::nullopt};
  const auto rows = rig.monitor()->collect_processes(false);
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_EQ(rows[0].name, "a/very long process nam");
  EXPECT_EQ(rows[0].pid, "123456789");
  EXPECT_EQ(rows[0].status, "disk-sleep/");
  EXPECT_EQ(rows[0].cpu, "12.3");
  EXPECT_EQ(rows[0].cpu_time, "01:02:05");
  EXPECT_EQ(rows[0].ram, "5.50M");
  // The sort key keeps the unrounded number; only the text is shortened to 12.3.
  EXPECT_DOUBLE_EQ(rows[0].sort_cpu, 12.345);
  EXPECT_EQ(rows[1].name, "tab name");  // tab to space, invalid byte dropped
  EXPECT_EQ(rows[1].cpu_time, "00:00:00");
}

// With a snapshot in place, its error reaches the caller; the monitor neither returns an empty
// table nor turns to the counters.
TEST(ProcessMonitorFast, SnapshotFailurePropagates) {
  FastRig rig;
  rig.state->fail = true;
  EXPECT_THROW(rig.monitor()->collect_processes(false), platform::ProcessSnapshotError);
}

// Builds one counter row. CPU times are fixed at 1.5 + 2.0 = 3.5 s, shown as 00:00:03. Without an
// rss there is no memory record at all, so a peak passed alone is dropped.
ProcessInfo info(std::int64_t pid, std::optional<std::string> name, std::optional<double> cpu,
                 std::optional<std::uint64_t> rss, std::optional<std::uint64_t> peak = {}) {
  ProcessInfo out;
  out.pid = pid;
  out.name = std::move(name);
  out.cpu_percent = cpu;
  out.cpu_times = platform::ProcessCpuTimes{1.5, 2.0};
  if (rss) {
    out.memory = platform::ProcessMemory{std::nullopt, peak, *rss};
  }
  return out;
}

TEST(ProcessMonitorFallback, PrimesAtConstructionAndDividesByCpuCount) {
  auto counters = std::make_shared<FakeCounters>();
  counters->rows = {info(10, "render", 250.0, 10 * MIB), info(11, "", std::nullopt, std::nullopt)};
  counters->statuses[10] = "running";
  ProcessMonitor monitor(counters, nullptr, 14);
  // The constructor has already walked the processes once, before any table is asked for.
  EXPECT_EQ(counters->iterations, 1);
  const auto rows = monitor.collect_processes(false);
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_EQ(rows[0].name, "render");
  EXPECT_EQ(rows[0].cpu, "62.5");  // 250 % of one CPU on four CPUs
  EXPECT_EQ(rows[0].cpu_time, "00:00:03");
  EXPECT_EQ(rows[0].status, "running");
  EXPECT_EQ(rows[1].name, "PID 11");
  EXPECT_EQ(rows[1].status, "unknown");
  EXPECT_EQ(rows[1].ram, "0.00M");
}

TEST(ProcessMonitorFallback, ShareAboveHundredShowsHundredButRanksRaw) {
  auto counters = std::make_shared<FakeCounters>();
  counters->cpus = 1;
  counters->rows = {info(1, "a", 150.0, MIB), info(2, "b", 120.0, MIB)};
  ProcessMonitor monitor(counters, nullptr, 14);
  const auto rows = monitor.collect_processes(false);
  EXPECT_EQ(rows[0].name, "a");
  EXPECT_EQ(rows[0].cpu, "100.0");
  EXPECT_DOUBLE_EQ(rows[0].sort_cpu, 150.0);
}

// One monitor serves all the steps, since the remembered peak lives in it between collections. The
// 300 MiB high outlasts the drop to 100 MiB.
TEST(ProcessMonitorFallback, PeakRememberedWhileAliveAndForgottenAfter) {
  auto counters = std::make_shared<FakeCounters>();
  ProcessMonitor monitor(counters, nullptr, 14);
  counters->rows = {info(5, "grow", 0, 300 * MIB)};
  EXPECT_EQ(monitor.collect_processes(true)[0].ram_peak, "300M");
  counters->rows = {info(5, "grow", 0, 100 * MIB)};
  EXPECT_EQ(monitor.collect_processes(true)[0].ram_peak, "300M");
  // A collection without pid 5 makes the monitor forget its peak. Otherwise the next process with
  // that pid would inherit 300M.
  counters->rows = {};
  EXPECT_TRUE(monitor.collect_processes(true).empty());
  counters->rows = {info(5, "grow", 0, 100 * MIB)};
  EXPECT_EQ(monitor.collect_processes(true)[0].ram_peak, "100M");
  counters->rows = {info(5, "grow", 0, 100 * MIB, 700 * MIB)};  // the platform's own peak wins
  EXPECT_EQ(monitor.collect_processes(true)[0].ram_peak, "700M");
}

// 0.25 is exact in binary, so it is a true tie and goes to the even digit, 0.2. 0.35 is stored
// slightly below its decimal value and gives 0.3, while 99.95 is stored slightly above and gives
// 100.0. NaN needs its own case, as comparisons with it are false and a plain clamp lets it
// through.
TEST(FormatPercent, ClampOneDecimalTiesToEven) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0.0"},    {12.345, "12.3"}, {250.0, "100.0"}, {-3, "0.0"},
      {0.25, "0.2"}, {0.35, "0.3"},    {99.95, "100.0"}, {std::nan(""), "0.0"}};
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(ProcessMonitor::format_percent(value), text) << value;
  }
}

// Seconds are truncated, so 59.99 stays at 59 and doesn't carry into the minutes. Hours may
// outgrow two digits: 360000 s is 100 h.
TEST(FormatCpuTime, HoursNotWrappedNegativeAndAbsentAreZero) {
  const std::vector<std::pair<std::optional<double>, std::string>> cases = {
      {3725.9, "01:02:05"},  {0.0, "00:00:00"},          {360000.0, "100:00:00"},
      {-5.0, "00:00:00"},    {std::nullopt, "00:00:00"}, {59.99, "00:00:59"},
      {86399.0, "23:59:59"}, {std::nan(""), "00:00:00"}};
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(ProcessMonitor::format_cpu_time(value), text);
  }
}

// Gives each test its own folder, with the test name in the path to keep them apart, and removes
// it afterwards with whatever the test put there.
class ProcessLimitFile : public ::testing::Test {
 protected:
  void SetUp() override {
    _dir = std::filesystem::temp_directory_path() /
           ("pelorin-limit-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(_dir);
  }
  void TearDown() override { std::filesystem::remove_all(_dir); }
  // Replaces any earlier content. The temporary stream closes at the end of the statement, so the
  // text is on disk before the limit is loaded.
  void write(const std::string& text) { std::ofstream(_dir / "platformio.ini") << text; }
  std::filesystem::path _dir;
};

// The first line that starts with the flag, after leading blanks, settles the result even when its
// value is bad: "abc" gives the default 14 and the later 20 is not tried. The value ends at a
// second "=", so "8=9" reads as 8. Blanks around the number and a plus sign are accepted; a
// negative, split, empty or overflowing number gives 14. Zero is a valid limit, not a missing one.
TEST_F(ProcessLimitFile, FirstMatchingLineDecides) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"[env]\nbuild_flags =\n    -DPROCESS_ROW_LIMIT=20\n", 20},
      {"  -DPROCESS_ROW_LIMIT=abc\n-DPROCESS_ROW_LIMIT=20\n", 14},
      {"-DPROCESS_ROW_LIMIT=8=9\n", 8},
      {"-DPROCESS_ROW_LIMIT=0\n", 0},
      {"-DPROCESS_ROW_LIMIT=\n", 14},
      {"; -DPROCESS_ROW_LIMIT=30\n", 14},
      {"-DOTHER=1\n", 14},
      {"-DPROCESS_ROW_LIMIT= 12 \n", 12},
      {"-DPROCESS_ROW_LIMIT=+12\n", 12},
      {"-DPROCESS_ROW_LIMIT=-3\n", 14},
      {"-DPROCESS_ROW_LIMIT=1 2\n", 14},
      {"-DPROCESS_ROW_LIMIT=99999999999999999999\n", 14},
  };
  for (const auto& [text, limit] : cases) {
    write(text);
    EXPECT_EQ(load_process_limit(_dir), limit) << text;
  }
}

TEST_F(ProcessLimitFile, MissingFileOrFolderGivesFourteen) {
  EXPECT_EQ(load_process_limit(_dir), 14);
  EXPECT_EQ(load_process_limit(_dir / "nowhere"), 14);
  // A folder under the file's name exists but yields no lines, which must end in the default too.
  std::filesystem::create_directories(_dir / "platformio.ini");  // unreadable as a file
  EXPECT_EQ(load_process_limit(_dir), 14);
}

// Joins the two halves: the limit read from the file cuts three rows to two.
TEST_F(ProcessLimitFile, LimitAppliesToTheTable) {
  write("-DPROCESS_ROW_LIMIT=2\n");
  FastRig rig;
  rig.state->rows = {{1, "a", 1, 0, 0, 0}, {2, "b", 2, 0, 0, 0}, {3, "c", 3, 0, 0, 0}};
  ProcessMonitor monitor(rig.counters, std::make_unique<FakeSnapshot>(rig.state),
                         load_process_limit(_dir));
  EXPECT_EQ(monitor.collect_processes(false).size(), 2U);
}

}  // namespace
}  // namespace pelorin
