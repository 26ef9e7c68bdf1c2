/*
 * Checks a manually moved clock and the real steady clock through the waits they share. By default
 * a timed wait on the manual clock moves its time forward on the calling thread. In BLOCK mode the
 * wait holds its thread until the test advances the time or sets the event. Those tests start the
 * wait with std::async, call wait_until_blocked so that the waiter is known to be in place, and
 * only then advance the clock or set the event.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>

#include "common/clock.h"
#include "fakes/manual_clock.h"

namespace pelorin {
namespace {

using namespace std::chrono_literals;

constexpr double FOREVER = WAIT_FOREVER_SECONDS;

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

// The default clock never blocks, so one thread can drive a loop through it.
TEST(ManualClock, WaitJumpsUnlessTheEventIsSet) {
  ManualClock clock(10.0);
  Event event;
  EXPECT_FALSE(clock.wait(event, 2.5));
  EXPECT_DOUBLE_EQ(clock.now(), 12.5);
  EXPECT_FALSE(clock.wait(event, FOREVER));  // a jump to infinity would end the clock
  EXPECT_DOUBLE_EQ(clock.now(), 12.5);
  event.set();
  EXPECT_TRUE(clock.wait(event, 2.5));
  EXPECT_DOUBLE_EQ(clock.now(), 12.5);
}

// A future from std::async joins its thread when destroyed, so a test must end the wait it started
// before that future goes out of scope, or it hangs there.
struct DrivenClock : ::testing::Test {
  ManualClock clock{100.0, ManualClock::Waits::BLOCK};
  Event event;
  std::future<bool> waiting(double seconds) {
    return std::async(std::launch::async, [this, seconds] { return clock.wait(event, seconds); });
  }
};

TEST_F(DrivenClock, WaitEndsWhenTheTestAdvancesToTheDeadline) {
  auto waited = waiting(1.0);
  ASSERT_TRUE(clock.wait_until_blocked());
  EXPECT_EQ(clock.next_deadline(), 101.0);
  clock.advance(0.5);
  // The clock stands at 100.5, short of the deadline 101.0. The 20 ms are real time, giving a
  // wrongly released waiter the chance to show itself.
  EXPECT_EQ(waited.wait_for(20ms), std::future_status::timeout);
  EXPECT_TRUE(clock.wait_until_blocked());  // still waiting: not yet due
  clock.advance(0.5);
  EXPECT_FALSE(waited.get());
  EXPECT_DOUBLE_EQ(clock.now(), 101.0);
  EXPECT_FALSE(clock.next_deadline().has_value());
}

TEST_F(DrivenClock, SettingTheEventEndsAWaitWithoutMovingTheClock) {
  for (const double seconds : {5.0, FOREVER}) {
    // The previous pass left the event set; without this the next wait would return at once and
    // never block.
    event.clear();
    auto waited = waiting(seconds);
    ASSERT_TRUE(clock.wait_until_blocked());
    EXPECT_EQ(clock.next_deadline(), 100.0 + seconds);
    event.set();
    EXPECT_TRUE(waited.get());
    EXPECT_DOUBLE_EQ(clock.now(), 100.0);
  }
  // Set before the wait: it returns at once.
  EXPECT_TRUE(clock.wait(event, FOREVER));
}

TEST_F(DrivenClock, NoWaitIsBlockedUntilAThreadWaits) {
  EXPECT_FALSE(clock.wait_until_blocked(1, 0.05));
  EXPECT_FALSE(clock.wait(event, 0.0));  // a zero wait returns at once
  auto waited = waiting(FOREVER);
  ASSERT_TRUE(clock.wait_until_blocked());
  // Only one thread is waiting, so asking for two runs into the 0.05 second limit.
  EXPECT_FALSE(clock.wait_until_blocked(2, 0.05));
  clock.advance(1e9);  // an untimed wait is never due
  EXPECT_TRUE(clock.wait_until_blocked());
  event.set();
  EXPECT_TRUE(waited.get());
}

TEST(SteadyClock, IsMonotonicAndSleeps) {
  auto clock = steady_clock();
  ASSERT_TRUE(clock);
  // Both calls hand out the same clock object, so readings taken through either are comparable.
  EXPECT_EQ(clock.get(), steady_clock().get());
  const double a = clock->now();
  clock->sleep(0.01);
  const double b = clock->now();
  EXPECT_GE(b - a, 0.009);
  EXPECT_GE(monotonic_seconds(), b);
}

TEST(SteadyClock, WaitsForTheEventOrTheTime) {
  auto clock = steady_clock();
  Event event;
  const double before = clock->now();
  EXPECT_FALSE(clock->wait(event, 0.02));
  EXPECT_GE(clock->now() - before, 0.019);
  // Without a time limit only the event ends the wait.
  auto waited = std::async(std::launch::async, [&] { return clock->wait(event, FOREVER); });
  EXPECT_EQ(waited.wait_for(20ms), std::future_status::timeout);
  event.set();
  EXPECT_TRUE(waited.get());
}

}  // namespace
}  // namespace pelorin
