/*
 * Checks an event that stays set until cleared, wakes waiting threads and calls its subscribers. A
 * timed wait returns whether the event was set, and a subscription lasts as long as the object
 * on_set returned.
 */
#include "common/event.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/named_thread.h"

namespace pelorin {
namespace {

using namespace std::chrono_literals;

TEST(Event, SetClearAndTimedWait) {
  Event event;
  EXPECT_FALSE(event.is_set());
  EXPECT_FALSE(event.wait(0.0));
  EXPECT_FALSE(event.wait(0.01));
  event.set();
  EXPECT_TRUE(event.is_set());
  EXPECT_TRUE(event.wait(0.0));
  EXPECT_TRUE(event.wait(5.0));
  event.wait();  // returns at once while set
  event.clear();
  EXPECT_FALSE(event.is_set());
}

TEST(Event, SetFromAnotherThreadWakesAWaiter) {
  Event event;
  std::thread setter = start_named_thread("setter", [&] {
    // The delay makes it likely that the main thread is already waiting when the event is set.
    std::this_thread::sleep_for(20ms);
    event.set();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(event.wait(30.0));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  setter.join();
}

TEST(Event, SubscribersAreCalledWhileSubscribed) {
  Event event;
  int calls = 0;
  {
    const Event::Subscription subscription = event.on_set([&] { ++calls; });
    EXPECT_EQ(calls, 0);
    event.set();
    EXPECT_EQ(calls, 1);
    const Event::Subscription late = event.on_set([&] { calls += 10; });
    // Only the new subscriber runs, adding 10 to the 1 already counted.
    EXPECT_EQ(calls, 11);  // set already: called at once
  }
  event.set();
  EXPECT_EQ(calls, 11);
}

}  // namespace
}  // namespace pelorin
