/*
 * Checks the eight texts SystemInfoSampler builds from a system source, a GPU enumerator that may
 * be absent, and the shared counters. Rig holds one set of fakes with good values, and each test
 * spoils the value it is about. The sampler takes over the source but only shares the counters and
 * the enumerator, so a test can still change those two between samples.
 */
#include "listener/metrics/system_info_sampler.h"

#include <gtest/gtest.h>

#include "fake_counters.h"

namespace pelorin {
namespace {

using testing::ScriptedCounters;

struct FakeSource : platform::SystemInfoSource {
  std::string host = "desk-pc";
  std::string description = "Debian GNU/Linux 12 (bookworm)";
  std::optional<platform::BoardIds> board_ids = platform::BoardIds{"ASUSTeK", "PRIME B550"};
  // The trailing blanks are deliberate: the expected CPU text has none, so the sampler has to
  // trim.
  std::string cpu = "AMD Ryzen 7 5800X 8-Core Processor   ";
  std::string arch = "x86_64";
  // Makes board() throw, which is a different path from returning nullopt; both must end in the
  // same fallback label.
  bool fail_board = false;
  std::string host_name() override { return host; }
  std::string os_name() override { return "Linux"; }
  std::string os_release() override { return "6.1.0-18-amd64"; }
  std::string os_description() override { return description; }
  std::string os_version() override { return "#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1"; }
  std::optional<platform::BoardIds> board() override {
    if (fail_board) {
      throw std::runtime_error("dmi unreadable");
    }
    return board_ids;
  }
  std::string processor_name() override { return cpu; }
  std::string machine() override { return arch; }
};

struct FakeGpus : platform::GpuEnumerator {
  std::vector<std::string> names;
  bool fail = false;
  int calls = 0;
  std::vector<std::string> gpu_names() override {
    // Counted before the throw, so a failed attempt shows up in calls as well.
    ++calls;
    if (fail) {
      throw std::runtime_error("pci unreadable");
    }
    return names;
  }
};

struct Rig {
  std::shared_ptr<ScriptedCounters> counters = std::make_shared<ScriptedCounters>();
  std::shared_ptr<FakeGpus> gpus = std::make_shared<FakeGpus>();
  std::unique_ptr<FakeSource> source = std::make_unique<FakeSource>();
  Rig() {
    counters->memory_total = 34254012416ULL;  // 31.9G
    // Used bytes, then total: 128849018880 / 2^30 is 120.0 and 512110190592 / 2^30 is about
    // 476.94, which gives "120.0G/476.9G".
    counters->disk = {128849018880ULL, 512110190592ULL};
    gpus->names = {"NVIDIA GeForce RTX 3080", "Intel UHD Graphics 630"};
  }
  // Works once per Rig: the source is moved into a temporary sampler, so a second call would pass
  // a null source. With with_gpu false the sampler gets no enumerator at all.
  SystemInfoTexts sample(bool with_gpu = true) {
    return SystemInfoSampler(counters, with_gpu ? gpus : nullptr, std::move(source)).sample();
  }
};

TEST(SystemInfoSampler, EightTextsInOrder) {
  Rig rig;
  // The position of each text matters, since the other tests pick theirs by index: 3 is the
  // motherboard, 5 the GPU, 7 the disk. Of the two GPUs in the Rig only the first is named.
  const SystemInfoTexts expected = {"desk-pc",
                                    "Linux 6.1.0-18-amd64",
                                    "Debian GNU/Linux 12 (bookworm)",
                                    "ASUSTeK PRIME B550",
                                    "AMD Ryzen 7 5800X 8-Core Processor",
                                    "NVIDIA GeForce RTX 3080",
                                    "31.9G",
                                    "120.0G/476.9G"};
  EXPECT_EQ(rig.sample(), expected);
  EXPECT_EQ(rig.counters->disk_path, "/");
}

TEST(SystemInfoSampler, MotherboardFallbacks) {
  // Both parts are trimmed and joined by one blank, and an empty part leaves no stray blank
  // behind. Inside a part "|" becomes "/" and a tab becomes a blank, so "A|B" and "C\tD" give "A/B
  // C D".
  const std::vector<std::pair<std::optional<platform::BoardIds>, std::string>> cases = {
      {platform::BoardIds{"", ""}, "Unknown Motherboard"},
      {platform::BoardIds{"  Gigabyte ", ""}, "Gigabyte"},
      {platform::BoardIds{"", "B450M"}, "B450M"},
      {std::nullopt, "Unknown Motherboard"},
      {platform::BoardIds{"A|B", "C\tD"}, "A/B C D"}};
  for (const auto& [ids, label] : cases) {
    Rig rig;
    rig.source->board_ids = ids;
    EXPECT_EQ(rig.sample()[3], label);
  }
  Rig rig;
  rig.source->fail_board = true;
  EXPECT_EQ(rig.sample()[3], "Unknown Motherboard");
}

TEST(SystemInfoSampler, CpuFallsBackToArchitectureThenUnknownAndIsCut) {
  Rig rig;
  // A name made only of blanks counts as missing, just like the empty one below.
  rig.source->cpu = "   ";
  EXPECT_EQ(rig.sample()[4], "x86_64");
  Rig none;
  none.source->cpu = "";
  none.source->arch = "";
  EXPECT_EQ(none.sample()[4], "Unknown CPU");
  Rig longer;
  // 60 characters go in and the first 48 come out, with no mark to show the cut.
  longer.source->cpu = std::string(60, 'x');
  EXPECT_EQ(longer.sample()[4], std::string(48, 'x'));
}

TEST(SystemInfoSampler, DescriptionFallsBackToVersion) {
  Rig rig;
  rig.source->description = "";
  EXPECT_EQ(rig.sample()[2], "#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1");
}

TEST(SystemInfoSampler, GpuLabelWorkedOutOnceIncludingUnknown) {
  Rig rig;
  auto gpus = rig.gpus;
  SystemInfoSampler sampler(rig.counters, gpus, std::move(rig.source));
  EXPECT_EQ(sampler.sample()[5], "NVIDIA GeForce RTX 3080");
  // A changed list must not reach the second sample: the label is kept from the first one, and
  // calls stays at 1.
  gpus->names = {"Other"};
  EXPECT_EQ(sampler.sample()[5], "NVIDIA GeForce RTX 3080");
  EXPECT_EQ(gpus->calls, 1);

  Rig failing;
  // A failure is kept in the same way as a name, so an enumerator that recovers later makes no
  // difference.
  failing.gpus->fail = true;
  auto failing_gpus = failing.gpus;
  SystemInfoSampler unknown(failing.counters, failing_gpus, std::move(failing.source));
  EXPECT_EQ(unknown.sample()[5], "Unknown GPU");
  failing_gpus->fail = false;
  EXPECT_EQ(unknown.sample()[5], "Unknown GPU");  // never retried
  EXPECT_EQ(failing_gpus->calls, 1);

  Rig without;
  EXPECT_EQ(without.sample(false)[5], "Unknown GPU");
}

TEST(SystemInfoSampler, FailingMemoryAndDiskGiveUnknownPerSample) {
  Rig rig;
  auto counters = rig.counters;
  SystemInfoSampler sampler(counters, rig.gpus, std::move(rig.source));
  // Unlike the GPU label, memory and disk are read anew for each sample, so a failure lasts only
  // as long as its cause.
  counters->fail_memory = true;
  counters->fail_disk = true;
  auto texts = sampler.sample();
  EXPECT_EQ(texts[6], "Unknown");
  EXPECT_EQ(texts[7], "Unknown");
  counters->fail_memory = false;
  counters->fail_disk = false;
  texts = sampler.sample();
  EXPECT_EQ(texts[6], "31.9G");
  EXPECT_EQ(texts[7], "120.0G/476.9G");
}

TEST(SystemInfoSampler, HostNameFailureReachesTheCreator) {
  // Nothing here calls sample(), so the exception has to come out of the constructor. The host
  // name has no fallback text, unlike the board.
  struct Failing : FakeSource {
    std::string host_name() override { throw std::runtime_error("no host name"); }
  };
  EXPECT_THROW(
      SystemInfoSampler(std::make_shared<ScriptedCounters>(), nullptr, std::make_unique<Failing>()),
      std::runtime_error);
}

}  // namespace
}  // namespace pelorin
