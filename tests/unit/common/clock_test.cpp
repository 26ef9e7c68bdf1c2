#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/manual_clock.h"

namespace pelorin {
namespace {

TEST(ManualClock, MovesOnlyWhenTold) {
  ManualClock clock(50.0);
  EXPECT_DOUBLE_EQ(clock.now(), 50.0);
  clock.sleep(0.25);
  EXPECT_DOUBLE_EQ(clock.now(), 50.25);
  clock.advance(1.0);
  EXPECT_DOUBLE_EQ(clock.now(), 51.25);
  clock.advance(-5.0);  // never backwards
  clock.sleep(0.0);
  EXPECT_DOUBLE_EQ(clock.now(), 51.25);
}

TEST(SteadyClock, IsMonotonicAndSleeps) {
  auto clock = steady_clock();
  ASSERT_TRUE(clock);
  EXPECT_EQ(clock.get(), steady_clock().get());
  const double a = clock->now();
  clock->sleep(0.01);
  const double b = clock->now();
  EXPECT_GE(b - a, 0.009);
  EXPECT_GE(monotonic_seconds(), b);
}

}  // namespace
}  // namespace pelorin
