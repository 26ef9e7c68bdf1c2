#include "common/background_job.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/event.h"
#include "common/exception_kind.h"

namespace pelorin {
namespace {

// Generous: only a hang reaches it.
constexpr double HANG_SECONDS = 20.0;

// What a job does, and what a waiter that waits for it to the end gets.
struct Case {
  const char* name;
  bool release_first;  // the job may end before anybody waits
  bool abandon;        // the waiter gives up before the job ends
  bool throws;
  bool wait_returns;    // what wait_for says
  std::string outcome;  // what take() gives: the value or "kind: what"; empty: not looked at
};

const Case CASES[] = {
    {"ResultBeforeWait", true, false, false, true, "42"},
    {"ResultWhileWaiting", false, false, false, true, "42"},
    {"ExceptionCarried", false, false, true, true, "runtime_error: no route to host"},
    {"ExceptionBeforeWait", true, false, true, true, "runtime_error: no route to host"},
    {"AbandonedWaiterReturnsAtOnce", false, true, false, false, ""},
};

class BackgroundJobCase : public ::testing::TestWithParam<Case> {};

TEST_P(BackgroundJobCase, WaiterGetsWhatTheJobDelivered) {
  const Case& c = GetParam();
  auto release = std::make_shared<Event>();
  auto saw_abandon = std::make_shared<Event>();
  auto job = start_background_job("test-job",
                                  [release, saw_abandon, c](const std::atomic<bool>& abandoned) {
                                    // The job blocks until released, as a slow read would, and
                                    // notices being abandoned.
                                    while (!release->wait(0.01)) {
                                      if (abandoned.load()) {
                                        // Deliver only once the test has looked, so that what
                                        // it sees is the abandon, not a quick delivery after it.
                                        saw_abandon->set();
                                        release->wait();
                                        break;
                                      }
                                    }
                                    if (c.throws) {
                                      throw std::runtime_error("no route to host");
                                    }
                                    return 42;
                                  });
  if (c.release_first) {
    release->set();
    ASSERT_TRUE(job->wait_for(HANG_SECONDS));
  }
  if (c.abandon) {
    std::thread([job] { job->abandon(); }).join();
  } else {
    release->set();
  }
  EXPECT_EQ(job->wait_for(HANG_SECONDS), c.wait_returns);
  if (c.abandon) {
    EXPECT_TRUE(saw_abandon->wait(HANG_SECONDS)) << "the job did not see that nobody waits";
    release->set();
    return;
  }
  std::string outcome;
  try {
    outcome = std::to_string(job->take());
  } catch (const std::exception& exc) {
    outcome = exception_text(exc);
  }
  EXPECT_EQ(outcome, c.outcome);
}

INSTANTIATE_TEST_SUITE_P(Cases, BackgroundJobCase, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           return std::string(param.param.name);
                         });

TEST(BackgroundJob, TimeOutLeavesTheJobRunningAndALaterWaitGetsTheResult) {
  auto release = std::make_shared<Event>();
  auto job = start_background_job("test-job", [release] {
    release->wait();
    return std::string("done");
  });
  EXPECT_FALSE(job->wait_for(0.05));
  EXPECT_FALSE(job->ready());
  release->set();
  ASSERT_TRUE(job->wait_for(HANG_SECONDS));
  EXPECT_EQ(job->take(), "done");
}

// Sets its event when the last owner lets it go.
struct Sentinel {
  std::shared_ptr<Event> released;
  ~Sentinel() { released->set(); }
};

TEST(BackgroundJob, CallerMayGoAwayWhileTheJobRuns) {
  // The job owns what it touches: the caller's handle and the job's captures end separately.
  auto release = std::make_shared<Event>();
  auto released = std::make_shared<Event>();
  {
    auto sentinel = std::make_shared<Sentinel>();
    sentinel->released = released;
    auto job = start_background_job("test-job", [release, sentinel] {
      release->wait();
      return sentinel->released->is_set();
    });
  }  // the handle and the caller's share go while the job is blocked
  EXPECT_FALSE(released->is_set());
  release->set();
  EXPECT_TRUE(released->wait(HANG_SECONDS));
}

TEST(BackgroundJob, CapturesAreReleasedBeforeTheResultIsSeen) {
  auto owned = std::make_shared<int>(1);
  std::weak_ptr<int> watch = owned;
  auto job = start_background_job("test-job", [owned] { (void)owned; });
  owned.reset();
  ASSERT_TRUE(job->wait_for(HANG_SECONDS));
  EXPECT_TRUE(watch.expired());
  job->take();  // a void job: nothing to rethrow
}

TEST(OneShot, FirstDeliveryWinsAndTakeBeforeDeliveryThrows) {
  OneShot<int> slot;
  EXPECT_THROW(slot.take(), std::logic_error);
  EXPECT_FALSE(slot.wait_for(0.0));
  EXPECT_TRUE(slot.set_value(1));
  EXPECT_FALSE(slot.set_value(2));
  EXPECT_FALSE(slot.set_exception(std::make_exception_ptr(std::runtime_error("late"))));
  EXPECT_TRUE(slot.wait_for(0.0));
  EXPECT_EQ(slot.take(), 1);
}

TEST(OneShot, DeliveryAfterAbandonIsKeptButWaitersAlreadyLeft) {
  OneShot<int> slot;
  slot.abandon();
  EXPECT_FALSE(slot.wait());
  EXPECT_TRUE(slot.abandoned());
  EXPECT_TRUE(slot.set_value(3));
  EXPECT_TRUE(slot.wait_for(0.0));
  EXPECT_EQ(slot.take(), 3);
}

TEST(ExceptionText, NamesTheTypeAndTheCurrentException) {
  EXPECT_EQ(exception_text(std::out_of_range("index 9")), "out_of_range: index 9");
  EXPECT_EQ(current_exception_text(), "unknown failure");
  try {
    throw 5;
  } catch (...) {
    EXPECT_EQ(current_exception_text(), "unknown failure");
  }
  try {
    throw std::invalid_argument("bad");
  } catch (...) {
    EXPECT_EQ(current_exception_text(), "invalid_argument: bad");
  }
}

}  // namespace
}  // namespace pelorin
