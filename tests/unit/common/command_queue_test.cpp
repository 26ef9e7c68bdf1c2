/*
 * Checks a queue of text commands from the side that puts and the side that takes. A put returns
 * the line's running number, and taken() counts the lines handed out, so the two can be compared
 * to learn whether a given line is out yet. The put listener is called for each put, and the tests
 * cover its removal, its use of the queue from inside the call and its count under several
 * producers.
 */
#include "common/command_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace pelorin {
namespace {

TEST(CommandQueue, FifoWithoutWaiting) {
  CommandQueue queue;
  EXPECT_TRUE(queue.empty());
  EXPECT_FALSE(queue.try_get());
  EXPECT_EQ(queue.put("GOTO:3"), 1u);
  EXPECT_EQ(queue.put("DEMO:ON"), 2u);
  EXPECT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue.taken(), 0u);
  EXPECT_EQ(queue.try_get(), "GOTO:3");
  EXPECT_EQ(queue.taken(), 1u);  // line 1 is out, line 2 waits
  EXPECT_EQ(queue.try_get(), "DEMO:ON");
  EXPECT_FALSE(queue.try_get());
  EXPECT_EQ(queue.taken(), 2u);
  EXPECT_TRUE(queue.empty());
}

TEST(CommandQueue, ListenerHearsEveryPutUntilRemoved) {
  CommandQueue queue;
  int heard = 0;
  queue.set_put_listener([&] { ++heard; });
  queue.put("a");
  queue.put("b");
  // An empty function removes the listener. "c" is still queued but not heard, hence 2 calls
  // against 3 lines.
  queue.set_put_listener({});
  queue.put("c");
  EXPECT_EQ(heard, 2);
  EXPECT_EQ(queue.size(), 3u);
}

TEST(CommandQueue, ListenerMayTakeFromTheQueue) {
  // The listener runs outside the queue's lock, so it can use the queue itself.
  CommandQueue queue;
  std::vector<std::string> taken;
  queue.set_put_listener([&] {
    if (auto line = queue.try_get()) {
      taken.push_back(*line);
    }
  });
  queue.put("x");
  EXPECT_EQ(taken, std::vector<std::string>{"x"});
}

TEST(CommandQueue, ManyProducersOneConsumerLoseNothing) {
  CommandQueue queue;
  constexpr int PRODUCERS = 4;
  constexpr int EACH = 500;
  // Atomic because the listener can run on several producer threads at once.
  std::atomic<int> wakeups{0};
  queue.set_put_listener([&] { ++wakeups; });
  std::vector<std::thread> producers;
  producers.reserve(PRODUCERS);
  for (int p = 0; p < PRODUCERS; ++p) {
    producers.emplace_back([&queue, p] {
      for (int i = 0; i < EACH; ++i) {
        queue.put(std::to_string(p) + ":" + std::to_string(i));
      }
    });
  }
  // The number expected next from each producer. Lines of different producers may interleave
  // freely, so only the order within one is checked: "2:7" is right when next[2] is 7.
  std::vector<int> next(PRODUCERS, 0);
  int received = 0;
  while (received < PRODUCERS * EACH) {
    if (auto line = queue.try_get()) {
      const int p = std::stoi(line->substr(0, line->find(':')));
      const int i = std::stoi(line->substr(line->find(':') + 1));
      EXPECT_EQ(i, next[p]);  // each producer's order is kept
      next[p] = i + 1;
      ++received;
    } else {
      std::this_thread::yield();
    }
  }
  // Join before reading the count: a line can be taken before its producer has finished calling
  // the listener.
  for (auto& t : producers) {
    t.join();
  }
  EXPECT_EQ(wakeups.load(), PRODUCERS * EACH);
}

}  // namespace
}  // namespace pelorin
