/*
 * Drives ResourceSampler with scripted counter readings and a clock moved by hand, so caching,
 * rounding and failure handling can be checked without real load or waiting. The sampler shares
 * its counters with the test, which can therefore change a reading or count the CPU reads after
 * construction. CPU readings are used up in list order and the constructor takes the first, so
 * expected results begin with the second entry.
 */
#include "listener/metrics/resource_sampler.h"

#include <gtest/gtest.h>

#include "fake_counters.h"
#include "fakes/manual_clock.h"

namespace pelorin {
namespace {

using testing::ScriptedCounters;

TEST(ResourceSampler, PrimesAtConstructionAndReadsFirstCallAtOnce) {
  auto counters = std::make_shared<ScriptedCounters>();
  // The 99.0 goes to the priming call and must never show; 12.4 is the first figure handed out,
  // rounded to 12.
  counters->cpu_values = {99.0, 12.4, 40.0};
  auto clock = std::make_shared<ManualClock>();
  ResourceSampler sampler(counters, clock);
  EXPECT_EQ(counters->cpu_calls, 1);  // the priming call, result discarded
  EXPECT_EQ(sampler.get_cpu_percent(), 12);
  EXPECT_EQ(counters->cpu_calls, 2);
}

TEST(ResourceSampler, CachesCpuForAFifthOfASecond) {
  auto counters = std::make_shared<ScriptedCounters>();
  counters->cpu_values = {0.0, 10.0, 20.0, 30.0};
  auto clock = std::make_shared<ManualClock>();
  ResourceSampler sampler(counters, clock);
  EXPECT_EQ(sampler.get_cpu_percent(), 10);
  clock->advance(0.19);
  EXPECT_EQ(sampler.get_cpu_percent(), 10);
  EXPECT_EQ(counters->cpu_calls, 2);
  // The cached 10 is now 0.2 s old, and that exact age already counts as expired.
  clock->advance(0.01);
  EXPECT_EQ(sampler.get_cpu_percent(), 20);
  EXPECT_EQ(counters->cpu_calls, 3);
}

TEST(ResourceSampler, RoundsTiesToEvenAndClamps) {
  // Rounding half away from zero would turn 0.5 into 1 and 2.5 into 3. Out-of-range readings end
  // at 0 or 100.
  const std::vector<std::pair<double, int>> cases = {
      {0.5, 0}, {1.5, 2}, {2.5, 2}, {99.5, 100}, {100.0, 100}, {130.0, 100}, {-4.0, 0}};
  for (const auto& [raw, expected] : cases) {
    auto counters = std::make_shared<ScriptedCounters>();
    counters->cpu_values = {0.0, raw};
    counters->memory = raw;
    ResourceSampler sampler(counters, std::make_shared<ManualClock>());
    EXPECT_EQ(sampler.get_cpu_percent(), expected) << raw;
    EXPECT_EQ(sampler.get_ram_percent(), expected) << raw;
  }
  auto counters = std::make_shared<ScriptedCounters>();
  ResourceSampler sampler(counters, std::make_shared<ManualClock>());
  // One sampler on an unmoved clock gives 52 and then 54, so the RAM figure is not cached as the
  // CPU figure is.
  for (const auto& [raw, expected] : std::vector<std::pair<double, int>>{{52.5, 52}, {53.5, 54}}) {
    counters->memory = raw;
    EXPECT_EQ(sampler.get_ram_percent(), expected);
  }
}

TEST(ResourceSampler, UnreadableMemoryGivesZeroWithoutThrowing) {
  auto counters = std::make_shared<ScriptedCounters>();
  counters->fail_memory = true;
  ResourceSampler sampler(counters, std::make_shared<ManualClock>());
  EXPECT_EQ(sampler.get_ram_percent(), 0);
}

}  // namespace
}  // namespace pelorin
