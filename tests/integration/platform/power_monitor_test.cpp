// The logind power monitor against a private system bus and the scripted logind manager.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "integration/platform/login1_peer.h"
#include "platform/power_monitor.h"
#include "support/line_capture.h"

namespace pelorin::testing {
namespace {

using platform::make_power_monitor;
using platform::PowerCallbacks;

// Compared as prefixes of captured lines. The two texts part after "login1 is", so a count of one
// never includes the other.
constexpr const char* WAITING_TRACE = "[power] login1 is not on the system bus: waiting for it";
constexpr const char* PRESENT_TRACE = "[power] login1 is on the system bus";

// What the callbacks saw, from the monitor's thread.
struct Record {
  // Guards the fields below. It is not recursive: a test that holds it to read several fields must
  // not call sleep_count() or resume_count() meanwhile.
  std::mutex mutex;
  int sleeps = 0;
  int resumes = 0;
  std::vector<bool> peer_sleeping_at_sleep;  // the manager's own state when before_sleep ran
  std::vector<int> held_at_start;            // delay locks held as before_sleep began
  std::vector<int> held_at_end;              // and as it was about to return

  int sleep_count() {
    std::lock_guard lock(mutex);
    return sleeps;
  }
  int resume_count() {
    std::lock_guard lock(mutex);
    return resumes;
  }
};

// Callbacks that ask the manager what it sees while before_sleep runs; before_sleep takes a
// while, as closing a port does, so that an early release of the lock would show.
PowerCallbacks recording_callbacks(Record& record, const Login1Peer& peer) {
  // The callbacks keep references to record and peer, so both must outlive the monitor. The tests
  // declare them first, which destroys the monitor before them.
  PowerCallbacks callbacks;
  callbacks.before_sleep = [&record, &peer] {
    // The manager is asked outside the mutex, which is held just for the recording. A missing held
    // becomes -1, which cannot pass for either 0 or 1 locks.
    const auto before = peer.state();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto after = peer.state();
    std::lock_guard lock(record.mutex);
    ++record.sleeps;
    record.peer_sleeping_at_sleep.push_back(before.value("sleeping", false));
    record.held_at_start.push_back(before.value("held", -1));
    record.held_at_end.push_back(after.value("held", -1));
  };
  callbacks.after_resume = [&record] {
    std::lock_guard lock(record.mutex);
    ++record.resumes;
  };
  return callbacks;
}

class PowerMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a private bus the test body is skipped, not failed.
    if (!bus.started()) {
      GTEST_SKIP() << bus.why_not();
    }
  }

  // Both numbers have to match in the same answer. taken tells a renewed lock from one never given
  // back: after one sleep and wake the state is held 1, taken 2, while held alone would read 1 in
  // both cases.
  bool wait_for_held(const Login1Peer& peer, int held, int taken) {
    return wait_until([&] {
      const auto state = peer.state();
      return state.value("held", -1) == held && state.value("taken", -1) == taken;
    });
  }

  SystemBus bus;
};

TEST_F(PowerMonitorTest, SleepWaitsForBeforeSleepAndResumeTakesANewDelayLock) {
  Login1Peer peer(bus);
  ASSERT_TRUE(peer.started());
  Record record;
  auto monitor = make_power_monitor(recording_callbacks(record, peer));
  ASSERT_NE(monitor, nullptr);
  // The lock is taken on the monitor's own time, so the test waits for it. A sleep started earlier
  // might find no lock to wait for.
  ASSERT_TRUE(wait_for_held(peer, 1, 1));
  const auto lock = peer.state()["locks"][0];
  EXPECT_EQ(lock["what"], "sleep");
  EXPECT_EQ(lock["who"], "Pelorin");
  EXPECT_EQ(lock["why"], "Closes the board's serial port before sleep");
  EXPECT_EQ(lock["mode"], "delay");

  // The manager answers once the lock is gone, or with "timeout" after its 5 s maximum.
  EXPECT_EQ(peer.start_sleep(), "released");
  {
    std::lock_guard guard(record.mutex);
    ASSERT_EQ(record.sleeps, 1);
    EXPECT_EQ(record.held_at_start[0], 1);
    EXPECT_EQ(record.held_at_end[0], 1) << "the lock went before before_sleep returned";
    EXPECT_EQ(record.resumes, 0);
  }
  EXPECT_EQ(peer.state().value("held", -1), 0);

  peer.end_sleep();
  ASSERT_TRUE(wait_until([&] { return record.resume_count() == 1; }));
  ASSERT_TRUE(wait_for_held(peer, 1, 2));
  EXPECT_EQ(peer.state().value("held_at_wake", -1), 0) << "a lock was taken during the sleep";

  // The second sleep waits on the new lock just the same.
  EXPECT_EQ(peer.start_sleep(), "released");
  EXPECT_EQ(record.sleep_count(), 2);
  peer.end_sleep();
  ASSERT_TRUE(wait_until([&] { return record.resume_count() == 2; }));
}

TEST_F(PowerMonitorTest, NoticesFromAnotherSenderThanLogindAreIgnored) {
  Login1Peer peer(bus);
  ASSERT_TRUE(peer.started());
  Record record;
  auto monitor = make_power_monitor(recording_callbacks(record, peer));
  ASSERT_NE(monitor, nullptr);
  ASSERT_TRUE(wait_for_held(peer, 1, 1));

  // Delivered before the manager's own notice: were it taken, before_sleep would run while the
  // manager is not yet sleeping.
  ASSERT_TRUE(bus.send("--type=signal /org/freedesktop/login1 "
                       "org.freedesktop.login1.Manager.PrepareForSleep boolean:true")
                  .has_value());
  EXPECT_EQ(peer.start_sleep(), "released");
  std::lock_guard guard(record.mutex);
  // A notice accepted from the other sender would show as a second sleep, or as a first entry
  // recorded while the manager was still awake.
  ASSERT_EQ(record.sleeps, 1);
  EXPECT_TRUE(record.peer_sleeping_at_sleep[0]);
}

TEST_F(PowerMonitorTest, WithoutLogindItWaitsForLogindToAppear) {
  // Capturing starts before the monitor, which may write its trace at once.
  test::LineCapture capture(test::LineCapture::TRACING);
  std::atomic<int> sleeps{0};
  PowerCallbacks callbacks;
  callbacks.before_sleep = [&] { ++sleeps; };
  auto monitor = make_power_monitor(callbacks);
  ASSERT_NE(monitor, nullptr);
  // Once this line is out the monitor has found no manager, so the peer started next is one that
  // appears later.
  ASSERT_TRUE(capture.wait_for(WAITING_TRACE).has_value());

  Login1Peer peer(bus);
  ASSERT_TRUE(peer.started());
  ASSERT_TRUE(wait_for_held(peer, 1, 1));
  EXPECT_EQ(peer.start_sleep(), "released");
  EXPECT_EQ(sleeps.load(), 1);
  EXPECT_EQ(capture.count_prefix(WAITING_TRACE), 1);
  EXPECT_EQ(capture.count_prefix(PRESENT_TRACE), 1);
}

TEST_F(PowerMonitorTest, ARestartedLogindGetsANewDelayLock) {
  test::LineCapture capture(test::LineCapture::TRACING);
  auto first = std::make_unique<Login1Peer>(bus);
  ASSERT_TRUE(first->started());
  // No callbacks are given, yet the lock is taken, and released on sleep, all the same.
  auto monitor = make_power_monitor({});
  ASSERT_NE(monitor, nullptr);
  ASSERT_TRUE(wait_for_held(*first, 1, 1));
  first->stop();
  ASSERT_TRUE(capture.wait_for(WAITING_TRACE).has_value());

  Login1Peer second(bus);
  ASSERT_TRUE(second.started());
  // The counts belong to the new peer and begin anew: taken is 1 here although the monitor has now
  // taken two locks.
  EXPECT_TRUE(wait_for_held(second, 1, 1));
  EXPECT_EQ(second.start_sleep(), "released");
  EXPECT_TRUE(capture.wait_for(PRESENT_TRACE, 10.0, 2).has_value());
}

TEST_F(PowerMonitorTest, DestroyingTheMonitorWhileNoticesArriveIsSafe) {
  Login1Peer peer(bus, 1.0);
  ASSERT_TRUE(peer.started());
  std::atomic<bool> emitting{true};
  std::thread emitter([&] {
    while (emitting) {
      peer.start_sleep();
      peer.end_sleep();
    }
  });
  std::atomic<bool> alive{false};
  std::atomic<int> late_calls{0};
  std::atomic<int> calls{0};
  for (int round = 0; round < 20; ++round) {
    PowerCallbacks callbacks;
    callbacks.before_sleep = [&] {
      late_calls += alive ? 0 : 1;
      ++calls;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      late_calls += alive ? 0 : 1;
    };
    callbacks.after_resume = [&] {
      late_calls += alive ? 0 : 1;
      ++calls;
    };
    alive = true;
    auto monitor = make_power_monitor(callbacks);
    ASSERT_NE(monitor, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * (round % 5)));
    monitor.reset();
    alive = false;
  }
  emitting = false;
  emitter.join();
  EXPECT_EQ(late_calls.load(), 0);
  EXPECT_GT(calls.load(), 0) << "no notice reached a monitor: the check above proved nothing";
  // The manager sees a closed lock when its loop takes the hang-up, which may come after a
  // question asked at once.
  EXPECT_TRUE(wait_until([&] { return peer.state().value("held", -1) == 0; }))
      << "a destroyed monitor still holds its lock";
}

TEST_F(PowerMonitorTest, ALostSystemBusIsReportedOnceAndTheMonitorStillEnds) {
  test::LineCapture capture(test::LineCapture::TRACING);
  Login1Peer peer(bus);
  ASSERT_TRUE(peer.started());
  auto monitor = make_power_monitor({});
  ASSERT_NE(monitor, nullptr);
  ASSERT_TRUE(wait_for_held(peer, 1, 1));
  bus.stop();
  EXPECT_TRUE(capture.wait_for("[power] system bus connection lost").has_value());
  // Ended before the count, so a second report made while shutting down would be counted too.
  monitor.reset();
  EXPECT_EQ(capture.count_prefix("[power] system bus connection lost"), 1);
}

// The resume notice can no longer come when logind leaves the bus, is replaced by a new logind,
// or the bus itself goes, while the machine sleeps: each of these ends the sleep as a resume.
TEST_F(PowerMonitorTest, ASleepWhoseNoticesCanNoLongerComeEndsAsAResume) {
  for (const std::string how : {"logind leaves", "logind is replaced", "the bus is lost"}) {
    SCOPED_TRACE(how);
    SystemBus own_bus;
    ASSERT_TRUE(own_bus.started()) << own_bus.why_not();
    auto peer = std::make_unique<Login1Peer>(own_bus);
    ASSERT_TRUE(peer->started());
    test::LineCapture capture(test::LineCapture::TRACING);
    Record record;
    auto monitor = make_power_monitor(recording_callbacks(record, *peer));
    ASSERT_NE(monitor, nullptr);
    ASSERT_TRUE(wait_for_held(*peer, 1, 1));
    ASSERT_EQ(peer->start_sleep(), "released");
    ASSERT_EQ(record.sleep_count(), 1);
    std::unique_ptr<Login1Peer> successor;
    if (how == "logind leaves") {
      peer->stop();
    } else if (how == "logind is replaced") {
      successor = std::make_unique<Login1Peer>(own_bus);  // takes the name while the first runs
    } else {
      own_bus.stop();
    }
    EXPECT_TRUE(wait_until([&] { return record.resume_count() == 1; })) << how;
    EXPECT_TRUE(capture.wait_for("[power] no resume notice can come").has_value());
    if (successor) {
      // The new logind gets a delay lock for the next sleep, which is told as before.
      EXPECT_TRUE(wait_for_held(*successor, 1, 1));
      EXPECT_EQ(successor->start_sleep(), "released");
      EXPECT_EQ(record.sleep_count(), 2);
    }
    monitor.reset();
    EXPECT_EQ(record.resume_count(), 1);
  }
}

TEST(PowerMonitorNoBusTest, WithoutASystemBusThereIsNoMonitor) {
  const auto dir = make_temp_dir("nobus");
  // Nothing listens at this path, so opening the bus fails. The variable holds for the whole
  // process and is removed again at the end.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir / "absent").string()).c_str(), 1);
  test::LineCapture capture(test::LineCapture::TRACING);
  EXPECT_EQ(make_power_monitor({}), nullptr);
  EXPECT_EQ(capture.count_prefix("[power] no sleep notices: cannot open the D-Bus system bus: "),
            1);
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pelorin::testing
