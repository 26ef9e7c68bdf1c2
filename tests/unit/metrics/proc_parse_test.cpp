/*
 * Checks the parsers that turn the text of Linux proc, sysfs and os-release files into values, and
 * the small functions that compute shares and labels from them. The parsers take text and open no
 * files, so the cases come from fixtures or short literals. Bad or missing input mostly gives an
 * empty value; a memory total that is absent is an error instead.
 */
#include "platform/linux/proc_parse.h"

#include <gtest/gtest.h>

#include "metrics_test_support.h"
#include "platform/linux/system_info_parse.h"

namespace pelorin::platform::linux_proc {
namespace {

using pelorin::testing::read_fixture;

// The process name is not escaped in this file and may itself contain ")". Stopping at the first
// one would cut the name to "Web (Content" and shift the fields that follow.
TEST(PidStat, NameWithSpacesParenthesesAndBarIsTakenUpToTheLastParenthesis) {
  const auto stat = parse_pid_stat(read_fixture("pid_stat_parens.txt"));
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->comm, "Web (Content) x|y");
  EXPECT_EQ(stat->state, 'S');
  EXPECT_EQ(stat->utime_ticks, 12345U);
  EXPECT_EQ(stat->stime_ticks, 678U);
  EXPECT_EQ(stat->start_ticks, 107623U);
  EXPECT_EQ(stat->rss_pages, 25600);
}

TEST(PidStat, NonUtf8NameBytesAreKeptRaw) {
  const auto stat = parse_pid_stat(read_fixture("pid_stat_invalid_utf8.txt"));
  ASSERT_TRUE(stat);
  // The literal is split because a hex escape takes as many hex digits as follow: "\xfebad" would
  // be read as one escape, not as a byte followed by "bad".
  EXPECT_EQ(stat->comm,
            "\xff\xfe"
            "bad\x80name");
  EXPECT_EQ(stat->state, 'R');
  EXPECT_EQ(stat->utime_ticks + stat->stime_ticks, 10U);
}

// One bad field refuses the whole line: "notanumber" stands where the user time belongs. The last
// case has its parentheses in the wrong order, so a name taken between them would have a negative
// length.
TEST(PidStat, MalformedTextGivesNone) {
  for (const std::string& text :
       {read_fixture("pid_stat_truncated.txt"), std::string(""), std::string("12 no parens S 1"),
        std::string("12 (x) S 1 2 3 4 5 6 7 8 9 10 notanumber 12 13 14 15 16 17 18 19 20 21 22"),
        std::string(")( 1 2")}) {
    EXPECT_FALSE(parse_pid_stat(text)) << text;
  }
}

// The kB figures become bytes, so 5120 kB is 5242880. VmPeak, the peak of virtual memory, must not
// be mistaken for VmHWM.
TEST(PidStatus, StateAndPeakResidentSet) {
  const auto status = parse_pid_status(
      "Name:\tbash\nState:\tS (sleeping)\nVmPeak:\t  9000 kB\nVmHWM:\t    5120 kB\n"
      "VmRSS:\t    4096 kB\n");
  ASSERT_TRUE(status.state);
  EXPECT_EQ(*status.state, 'S');
  EXPECT_EQ(status.vm_hwm_bytes, 5120U * 1024);
  EXPECT_EQ(status.vm_rss_bytes, 4096U * 1024);
  // Kernel threads have no memory lines.
  const auto kthread = parse_pid_status("Name:\tkworker/0:1\nState:\tI (idle)\n");
  EXPECT_EQ(kthread.state, 'I');
  EXPECT_FALSE(kthread.vm_hwm_bytes);
}

// Case matters for stopped (T) and tracing-stop (t), but X and x both mean dead. An unknown
// character gives "?" and no error.
TEST(StateWord, EveryKnownCharacterAndUnknown) {
  const std::vector<std::pair<char, std::string>> cases = {
      {'R', "running"}, {'S', "sleeping"},     {'D', "disk-sleep"},
      {'T', "stopped"}, {'t', "tracing-stop"}, {'Z', "zombie"},
      {'X', "dead"},    {'x', "dead"},         {'K', "wake-kill"},
      {'W', "waking"},  {'I', "idle"},         {'P', "parked"},
      {'q', "?"}};
  for (const auto& [state, word] : cases) {
    EXPECT_EQ(state_word(state), word) << state;
  }
}

TEST(StatCpu, BusyShareBetweenTwoReadings) {
  const auto before = parse_stat_cpu(read_fixture("proc_stat_before.txt"));
  const auto after = parse_stat_cpu(read_fixture("proc_stat_after.txt"));
  ASSERT_TRUE(before && after);
  // user +600, nice +100, system +200, idle +800, iowait +100, steal 0 -> busy 900 of 1800.
  EXPECT_DOUBLE_EQ(cpu_busy_percent(*before, *after), 50.0);
  // Two equal readings have a total difference of 0, which must not be divided by.
  EXPECT_DOUBLE_EQ(cpu_busy_percent(*after, *after), 0.0);
  // A counter that went backwards gives 0, not a negative share.
  EXPECT_DOUBLE_EQ(cpu_busy_percent(*after, *before), 0.0);
  // Only the summary line "cpu" is accepted, not the line of a single core; one bad number refuses
  // the line.
  EXPECT_FALSE(parse_stat_cpu("cpu0 1 2 3 4\n"));
  EXPECT_FALSE(parse_stat_cpu("cpu  1 2 x 4\n"));
}

// 62.5 % of 16000000 kB is 10000000 kB in use, which leaves 6000000 kB available.
TEST(MemInfo, InUseShareFromMemAvailable) {
  const auto info = parse_meminfo(read_fixture("meminfo.txt"));
  EXPECT_EQ(info.total_bytes, 16000000ULL * 1024);
  EXPECT_DOUBLE_EQ(memory_used_percent(info), 62.5);
}

TEST(MemInfo, OldKernelWithoutMemAvailableEstimatesIt) {
  // 8000000 - (1000000 + 500000 + 2500000) = 4000000 in use.
  EXPECT_DOUBLE_EQ(memory_used_percent(parse_meminfo(read_fixture("meminfo_old_kernel.txt"))),
                   50.0);
}

// Without a total there is nothing to divide by, so the caller gets an exception rather than a
// made-up percentage.
TEST(MemInfo, MissingTotalIsAFailure) {
  EXPECT_THROW(memory_used_percent(parse_meminfo("MemFree: 100 kB\n")), CounterError);
}

TEST(NetDev, SumsEveryInterfaceButLoopback) {
  const auto bytes = parse_net_dev(read_fixture("net_dev.txt"));
  EXPECT_EQ(bytes.received, 129629199ULL + 1000 + 500 + 12345678);
  EXPECT_EQ(bytes.sent, 155625ULL + 2000 + 700 + 87654321);
  // Lines that don't parse, or have too few columns, add nothing and do not fail the whole
  // reading.
  EXPECT_EQ(parse_net_dev("garbage\nx: 1 2\n").received, 0U);
}

TEST(OsRelease, PrettyNameWithQuotesRemoved) {
  EXPECT_EQ(parse_os_release(read_fixture("os-release"), "PRETTY_NAME"),
            "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(parse_os_release(read_fixture("os-release"), "ID"), "debian");
  EXPECT_FALSE(parse_os_release(read_fixture("os-release"), "VARIANT"));
  // Only the outer pair of quotes is removed; the double quotes inside belong to the value.
  EXPECT_EQ(parse_os_release("PRETTY_NAME='Arch \"Linux\"'\n", "PRETTY_NAME"), "Arch \"Linux\"");
}

TEST(CpuInfo, ModelNameOrArmHardware) {
  EXPECT_EQ(parse_cpuinfo_model(read_fixture("cpuinfo.txt")), "AMD Ryzen 7 5800X 8-Core Processor");
  EXPECT_EQ(parse_cpuinfo_model(read_fixture("cpuinfo_arm.txt")), "BCM2835");
  EXPECT_FALSE(parse_cpuinfo_model("processor : 0\n"));
}

// The trailing newline that sysfs files carry is accepted. An empty file gives no value, which
// keeps it apart from a real 0.
TEST(SysfsInteger, WhitespaceAllowedGarbageRefused) {
  EXPECT_EQ(parse_sysfs_integer("37\n"), 37);
  EXPECT_EQ(parse_sysfs_integer("-5000"), -5000);
  EXPECT_FALSE(parse_sysfs_integer("garbage\n"));
  EXPECT_FALSE(parse_sysfs_integer(""));
}

// The name in square brackets is preferred for vendor and device alike. A vendor without brackets
// loses its company suffix, a device without them is used whole, and an empty vendor leaves no
// leading space.
TEST(GpuLabel, ShortVendorAndMarketingName) {
  using platform::linux_info::gpu_label;
  EXPECT_EQ(gpu_label("NVIDIA Corporation", "GA102 [GeForce RTX 3080]"), "NVIDIA GeForce RTX 3080");
  EXPECT_EQ(gpu_label("Advanced Micro Devices, Inc. [AMD/ATI]",
                      "Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]"),
            "AMD/ATI Radeon RX 6800/6800 XT / 6900 XT");
  EXPECT_EQ(gpu_label("Intel Corporation", "CoffeeLake-S GT2 [UHD Graphics 630]"),
            "Intel UHD Graphics 630");
  EXPECT_EQ(gpu_label("Red Hat, Inc.", "Virtio 1.0 GPU"), "Red Hat Virtio 1.0 GPU");
  EXPECT_EQ(gpu_label("", "Device 1234"), "Device 1234");
}

}  // namespace
}  // namespace pelorin::platform::linux_proc

namespace pelorin::platform::linux_proc {
namespace {

// Linux keeps only 15 bytes of a process name, so "chromium-browser" arrives as "chromium-browse".
// The file name from the first argument replaces it only if it begins with the cut name: "python3"
// does not begin with "python3.11-some", so that name stays.
TEST(FullProcessName, CutNamesAreCompletedFromArgvZero) {
  using namespace std::string_literals;
  // Arguments are separated by zero bytes. The s suffix keeps them in the string; a plain literal
  // would end at the first one.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"chromium-browse", "/usr/lib/chromium/chromium-browser\0--type=renderer\0"s,
       "chromium-browser"},
      {"bash", "/bin/bash\0-l\0"s, "bash"},                                      // not cut
      {"kworker/0:1-eve", ""s, "kworker/0:1-eve"},                               // kernel thread
      {"python3.11-some", "/usr/bin/python3\0script.py\0"s, "python3.11-some"},  // no match
      {"gnome-shell-cal", "gnome-shell-calendar-server"s, "gnome-shell-calendar-server"},
  };
  for (const auto& [comm, cmdline, name] : cases) {
    EXPECT_EQ(full_process_name(comm, cmdline), name) << comm;
  }
}

}  // namespace
}  // namespace pelorin::platform::linux_proc
