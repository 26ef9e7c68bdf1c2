// The supervisor on fakes: its back-off, reconnect requests, and the hot-plug and power notices
// (wake, suspend, resume) that other threads send it.
#include "listener/link/supervisor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "fakes/fake_roles.h"
#include "fakes/manual_clock.h"

namespace pelorin {
namespace {

using namespace std::chrono_literals;

// A port that records its close.
class ClosingPort : public platform::SerialPort {
 public:
  explicit ClosingPort(std::atomic<int>& closes) : _closes(closes) {}
  std::size_t bytes_waiting() override { return 0; }
  std::string read_line() override { return {}; }
  bool wait_for_input(double) override { return false; }
  void interrupt_wait() override {}
  void cancel() override { cancelled = true; }
  void write(std::string_view) override {}
  void flush() override {}
  bool is_open() const override { return _open; }
  void close() override {
    _open = false;
    ++_closes;
  }
  const std::string& name() const override { return _name; }
  std::atomic<bool> cancelled{false};

 private:
  std::atomic<int>& _closes;
  bool _open = true;
  std::string _name = "/dev/ttyUSB0";
};

// The outside world of one supervisor: what each attempt does, what happened, in order.
// Attempts: "open-fails", "session-lost", "session-returns", "session-blocks" (until the
// session is ended), or a callable step.
class World : public SupervisorHooks {
 public:
  SupervisorServices services() {
    SupervisorServices s;
    s.choose_port = [this]() -> std::optional<std::string> {
      record("choose");
      std::lock_guard lock(_mutex);
      if (!ports.empty()) {
        auto port = ports.front();
        if (ports.size() > 1) {
          ports.pop_front();
        }
        return port;
      }
      return std::string("/dev/ttyUSB0");
    };
    s.open_port = [this](const std::string& port) -> std::unique_ptr<platform::SerialPort> {
      record("open " + port);
      if (on_open) {
        on_open();
      }
      if (next_step() == "open-fails") {
        take_step();
        throw platform::SerialOpenError("could not open port " + port + ": No such device");
      }
      return std::make_unique<ClosingPort>(closes);
    };
    s.run_session = [this](platform::SerialPort&, const SessionDeps&, const Event&,
                           const Event& end) {
      record("session");
      const std::string step = take_step();
      if (on_session) {
        on_session(end);
      }
      if (step == "session-lost") {
        throw platform::SerialError("port hung up");
      }
      if (step == "session-blocks") {
        in_session.set();
        EXPECT_TRUE(end.wait(20.0)) << "the session was never ended";
        std::this_thread::sleep_for(50ms);  // a session takes a moment to wind down
        record("session ended");
      }
    };
    return s;
  }

  void on_no_port(bool) override { record("no port"); }
  void on_port_found(const std::string& port) override { record("found " + port); }
  void on_attempt(const std::string&, bool) override { record("attempt"); }
  void on_connected(const std::string&) override { record("connected"); }
  void on_lost(const LostAttempt& lost) override {
    record("lost, wait " + std::to_string(lost.wait_seconds));
  }
  void on_reconnect_requested(double wait) override {
    record("reconnect, wait " + std::to_string(wait));
  }
  void on_suspended() override {
    record("suspended");
    suspended.set();
  }
  void on_resumed() override { record("resumed"); }
  void on_stopping() override { record("stopping"); }

  void record(const std::string& what) {
    std::lock_guard lock(_mutex);
    _events.push_back(what);
  }
  // What happened; the bounded waits of a suspension (on the real clock, of varying length
  // and number) are left out.
  std::vector<std::string> log() {
    std::lock_guard lock(_mutex);
    std::vector<std::string> events;
    bool suspended_now = false;
    for (const std::string& event : _events) {
      suspended_now = event == "suspended" || (suspended_now && event != "resumed");
      if (!(suspended_now && event.rfind("wait ", 0) == 0)) {
        events.push_back(event);
      }
    }
    return events;
  }
  std::string next_step() {
    std::lock_guard lock(_mutex);
    return steps.empty() ? "session-blocks" : steps.front();
  }
  std::string take_step() {
    std::lock_guard lock(_mutex);
    if (steps.empty()) {
      return "session-blocks";
    }
    std::string step = steps.front();
    steps.pop_front();
    return step;
  }
  // The log up to and including the last entry that is what (the supervisor may be on).
  std::vector<std::string> log_until_last(const std::string& what) {
    auto all = log();
    const auto last = std::find(all.rbegin(), all.rend(), what);
    all.erase(last.base(), all.end());
    return all;
  }
  std::size_t count(const std::string& what) {
    const auto all = log();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), what));
  }

  std::deque<std::string> steps;
  std::deque<std::optional<std::string>> ports;
  std::atomic<int> closes{0};
  std::function<void()> on_open;
  std::function<void(const Event& end)> on_session;
  Event in_session;
  Event suspended;

 private:
  std::mutex _mutex;
  std::vector<std::string> _events;
};

// A clock that never blocks: every wait is recorded and moves the time on, unless the event is
// set (then it returns at once). The test acts at each wait, before the event is looked at.
class ScriptClock : public Clock {
 public:
  double now() override { return _time.now(); }
  void sleep(double seconds) override { _time.advance(seconds); }
  bool wait(const Event& event, double seconds) override {
    waits.push_back(seconds);
    if (on_wait) {
      on_wait(waits.size());
    }
    if (event.is_set()) {
      cut.push_back(seconds);
      return true;
    }
    _time.advance(seconds);
    return event.is_set();
  }
  std::vector<double> waits;  // the settles (0.5 s after each opening) among them
  std::vector<double> cut;    // waits that an event ended at once
  std::function<void(std::size_t)> on_wait;

 private:
  ManualClock _time;
};

// A clock that waits for real, for tests that call the supervisor from another thread; its
// waits go into the world's log.
class BlockingClock : public Clock {
 public:
  explicit BlockingClock(World& world) : _world(world) {}
  double now() override { return monotonic_seconds(); }
  void sleep(double seconds) override { std::this_thread::sleep_for(1s * seconds); }
  bool wait(const Event& event, double seconds) override {
    _world.record("wait " + std::to_string(seconds));
    waiting.set();
    const bool set = event.wait(seconds);
    waiting.clear();
    return set;
  }
  Event waiting;  // while a wait runs

 private:
  World& _world;
};

// Backs off for a long time, so that only an event can end a wait within the test's bounds.
BackoffPolicy slow_policy() {
  return BackoffPolicy({60.0, 2.0, 120.0, 60.0, 60.0});
}

TEST(BackoffPolicy, StepsOfEachProgram) {
  struct Case {
    const char* name;
    BackoffPolicy policy;
    std::vector<std::string> script;  // "fail", "reconnect", "reset"
    std::vector<double> waits;
  };
  const std::vector<Case> cases = {
      {"daemon",
       BackoffPolicy::daemon(),
       {"fail", "fail", "fail", "fail", "fail", "fail", "fail"},
       {1, 2, 4, 8, 15, 15, 15}},
      {"daemon reset after opening",
       BackoffPolicy::daemon(),
       {"fail", "fail", "fail", "reset", "fail", "fail"},
       {1, 2, 4, 1, 2}},
      {"tray",
       BackoffPolicy::tray(),
       {"fail", "fail", "fail", "fail", "fail", "fail", "fail"},
       {1.5, 2.25, 3.375, 5.0625, 7.59375, 10.0, 10.0}},
      {"tray reset after opening",
       BackoffPolicy::tray(),
       {"fail", "fail", "reset", "fail"},
       {1.5, 2.25, 1.5}},
      {"tray reconnect request",
       BackoffPolicy::tray(),
       {"fail", "reconnect", "fail", "fail", "fail"},
       {1.5, 0.5, 0.75, 1.125, 1.6875}},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> waits;
    for (const std::string& step : c.script) {
      if (step == "reset") {
        c.policy.reset();
      } else {
        waits.push_back(step == "fail" ? c.policy.after_attempt()
                                       : c.policy.after_reconnect_request());
      }
    }
    EXPECT_EQ(waits, c.waits);
  }
  EXPECT_EQ(BackoffPolicy::tray().no_port_wait(), 2.0);
  EXPECT_EQ(BackoffPolicy::daemon().next(), 1.0);
}

class SupervisorUnitTest : public ::testing::Test {
 protected:
  Supervisor& make(BackoffPolicy policy, std::shared_ptr<Clock> clock) {
    supervisor = std::make_unique<Supervisor>(policy, world.services(), world, stop, &reconnect,
                                              std::move(clock));
    return *supervisor;
  }
  void run() {
    SessionDeps deps;
    deps.sampler = sampler;
    supervisor->run(deps);
  }
  void start_thread() {
    runner = std::thread([this] { run(); });
  }
  void TearDown() override {
    stop.set();
    if (helper.joinable()) {
      helper.join();
    }
    if (runner.joinable()) {
      runner.join();
    }
  }
  // Waits (really) until the log holds the entry.
  bool wait_for(const std::string& what, std::size_t times = 1) {
    for (int i = 0; i < 2000; ++i) {
      if (world.count(what) >= times) {
        return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  World world;
  Event stop;
  Event reconnect;
  std::shared_ptr<fakes::FakeSampler> sampler = std::make_shared<fakes::FakeSampler>();
  std::unique_ptr<Supervisor> supervisor;
  std::thread runner;
  std::thread helper;
};

TEST_F(SupervisorUnitTest, OpeningResetsTheBackoffAndEveryAttemptCleansUp) {
  auto clock = std::make_shared<ScriptClock>();
  world.steps = {"open-fails", "open-fails", "session-lost", "open-fails", "session-returns"};
  clock->on_wait = [this](std::size_t n) {
    if (n == 7) {
      stop.set();
    }
  };
  make(BackoffPolicy::tray(), clock);
  run();
  // Each opening settles for 0.5 s and resets the back-off; a session that ends on its own is
  // followed by a back-off too.
  EXPECT_EQ(clock->waits, (std::vector<double>{1.5, 2.25, 0.5, 1.5, 2.25, 0.5, 1.5}));
  EXPECT_EQ(world.closes, 2);
  EXPECT_EQ(sampler->calls.size(), 15u);  // process, temps and stats off after each attempt
  EXPECT_EQ(world.log().back(), "stopping");
}

TEST_F(SupervisorUnitTest, ReconnectRequestEndsTheSessionAndWaitsHalfASecond) {
  auto clock = std::make_shared<ScriptClock>();
  world.steps = {"session-blocks", "open-fails", "open-fails"};
  world.on_session = [this](const Event& end) {
    EXPECT_FALSE(end.is_set());
    reconnect.set();  // "Reconnect" in the menu
    EXPECT_TRUE(end.is_set());
  };
  clock->on_wait = [this](std::size_t n) {
    if (n == 4) {
      stop.set();
    }
  };
  make(BackoffPolicy::tray(), clock);
  run();
  // The settle, then the short wait after the request, and the failures grow from it.
  EXPECT_EQ(clock->waits, (std::vector<double>{0.5, 0.5, 0.75, 1.125}));
  EXPECT_EQ(world.count("reconnect, wait 0.500000"), 1u);
  EXPECT_EQ(world.count("session ended"), 1u);
  EXPECT_FALSE(reconnect.is_set());  // the next attempt took the request
}

TEST_F(SupervisorUnitTest, WakeEndsTheWaitButKeepsTheStep) {
  auto clock = std::make_shared<ScriptClock>();
  world.steps = {"open-fails", "open-fails", "open-fails", "open-fails", "open-fails"};
  clock->on_wait = [this](std::size_t n) {
    if (n == 3) {
      supervisor->wake();  // a port turned up while the third back-off runs
    }
    if (n == 5) {
      stop.set();
    }
  };
  make(BackoffPolicy::daemon(), clock);
  run();
  EXPECT_EQ(clock->waits, (std::vector<double>{1, 2, 4, 8, 15}));
  EXPECT_EQ(clock->cut, (std::vector<double>{4, 15}));  // the woken wait, and the stopped one
  EXPECT_EQ(world.count("attempt"), 5u);
}

TEST_F(SupervisorUnitTest, WakeEndsTheNoPortWaitSoDetectionRunsAgain) {
  auto clock = std::make_shared<ScriptClock>();
  world.ports = {std::nullopt, std::nullopt, std::string("/dev/ttyACM0")};
  world.steps = {"open-fails"};
  clock->on_wait = [this](std::size_t n) {
    if (n == 2) {
      supervisor->wake();
    }
    if (n == 3) {
      stop.set();
    }
  };
  make(BackoffPolicy::tray(), clock);
  run();
  EXPECT_EQ(clock->waits, (std::vector<double>{2.0, 2.0, 1.5}));
  EXPECT_EQ(clock->cut, (std::vector<double>{2.0, 1.5}));
  EXPECT_EQ(world.count("found /dev/ttyACM0"), 1u);
}

TEST_F(SupervisorUnitTest, WakeDuringASessionLeavesItAndTheWaitAfterIt) {
  auto clock = std::make_shared<ScriptClock>();
  world.steps = {"session-lost", "open-fails"};
  world.on_session = [this](const Event& end) {
    supervisor->wake();
    EXPECT_FALSE(end.is_set());
  };
  clock->on_wait = [this](std::size_t n) {
    if (n == 3) {
      stop.set();
    }
  };
  make(BackoffPolicy::daemon(), clock);
  run();
  EXPECT_EQ(clock->waits, (std::vector<double>{0.5, 1, 2}));
  EXPECT_EQ(clock->cut, (std::vector<double>{2}));  // only the stopped one
}

TEST_F(SupervisorUnitTest, WakeFromAnotherThreadEndsALongBackoffAtOnce) {
  auto clock = std::make_shared<BlockingClock>(world);
  world.steps = {"open-fails", "open-fails"};
  make(slow_policy(), clock);
  start_thread();
  ASSERT_TRUE(clock->waiting.wait(10.0));
  const auto before = std::chrono::steady_clock::now();
  supervisor->wake();
  ASSERT_TRUE(wait_for("attempt", 2));
  // Well within the 60 s back-off; the second failure backs off for the next step.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  ASSERT_TRUE(wait_for("lost, wait 120.000000"));
}

TEST_F(SupervisorUnitTest, SuspendEndsTheSessionClosesThePortAndWaitsForResume) {
  auto clock = std::make_shared<BlockingClock>(world);
  world.steps = {"session-blocks", "open-fails"};
  make(slow_policy(), clock);
  start_thread();
  ASSERT_TRUE(world.in_session.wait(10.0));
  supervisor->suspend();
  EXPECT_EQ(world.closes, 1);  // closed before suspend() returned
  ASSERT_TRUE(world.suspended.wait(10.0));
  supervisor->suspend();  // a second notice changes nothing
  EXPECT_EQ(world.count("attempt"), 1u);
  supervisor->resume();
  ASSERT_TRUE(wait_for("lost, wait 60.000000"));
  const auto log = world.log_until_last("lost, wait 60.000000");
  const auto session = std::find(log.begin(), log.end(), "session");
  ASSERT_NE(session, log.end());
  // No back-off after the suspended session and nothing until the resume; then an attempt at
  // once.
  EXPECT_EQ(std::vector<std::string>(session, log.end()),
            (std::vector<std::string>{"session", "session ended", "suspended", "resumed", "choose",
                                      "attempt", "open /dev/ttyUSB0", "lost, wait 60.000000"}));
}

TEST_F(SupervisorUnitTest, SuspendDuringABackoffHoldsOffAttemptsAndResumeResetsTheStep) {
  auto clock = std::make_shared<BlockingClock>(world);
  world.steps = {"open-fails", "open-fails", "open-fails"};
  make(slow_policy(), clock);
  world.ports = {std::string("/dev/ttyUSB0")};
  start_thread();
  ASSERT_TRUE(clock->waiting.wait(10.0));  // the 60 s back-off after the first failure
  supervisor->suspend();                   // no port is open: returns at once
  ASSERT_TRUE(world.suspended.wait(10.0));
  EXPECT_EQ(world.count("attempt"), 1u);
  supervisor->resume();
  ASSERT_TRUE(wait_for("lost, wait 60.000000", 2));  // not 120: the step starts again
  EXPECT_EQ(
      world.log_until_last("lost, wait 60.000000"),
      (std::vector<std::string>{"choose", "attempt", "open /dev/ttyUSB0", "lost, wait 60.000000",
                                "wait 60.000000", "suspended", "resumed", "choose", "attempt",
                                "open /dev/ttyUSB0", "lost, wait 60.000000"}));
}

TEST_F(SupervisorUnitTest, SuspendBeforeRunMakesNoAttemptUntilResume) {
  auto clock = std::make_shared<BlockingClock>(world);
  world.steps = {"open-fails"};
  make(BackoffPolicy::daemon(), clock);
  supervisor->suspend();
  start_thread();
  ASSERT_TRUE(world.suspended.wait(10.0));
  EXPECT_EQ(world.count("choose"), 0u);
  supervisor->resume();
  ASSERT_TRUE(wait_for("lost, wait 1.000000"));
  stop.set();
  runner.join();
  EXPECT_EQ(world.log(), (std::vector<std::string>{"suspended", "resumed", "choose", "attempt",
                                                   "open /dev/ttyUSB0", "lost, wait 1.000000",
                                                   "wait 1.000000", "stopping"}));
}

// A resume notice that never comes (its sender went away while the machine slept) does not
// keep the board dark: after SUSPEND_LIMIT_SECONDS awake the supervisor reconnects anyway.
TEST_F(SupervisorUnitTest, SuspensionWithoutAResumeEndsAfterItsBound) {
  auto clock = std::make_shared<ScriptClock>();
  world.steps = {"open-fails"};
  clock->on_wait = [this](std::size_t n) {
    if (n == 2) {
      stop.set();
    }
  };
  make(BackoffPolicy::daemon(), clock);
  supervisor->suspend();
  run();
  EXPECT_EQ(clock->waits, (std::vector<double>{SUSPEND_LIMIT_SECONDS, 1.0}));
  EXPECT_EQ(world.log(),
            (std::vector<std::string>{"suspended", "resumed", "choose", "attempt",
                                      "open /dev/ttyUSB0", "lost, wait 1.000000", "stopping"}));
}

TEST_F(SupervisorUnitTest, ResumeEndsABackoffAndResetsTheStep) {
  auto clock = std::make_shared<ScriptClock>();
  world.steps = {"open-fails", "open-fails", "open-fails", "open-fails"};
  clock->on_wait = [this](std::size_t n) {
    if (n == 3) {
      supervisor->resume();
    }
    if (n == 4) {
      stop.set();
    }
  };
  make(BackoffPolicy::tray(), clock);
  run();
  EXPECT_EQ(clock->waits, (std::vector<double>{1.5, 2.25, 3.375, 1.5}));
  EXPECT_EQ(clock->cut, (std::vector<double>{3.375, 1.5}));
  EXPECT_EQ(world.count("resumed"), 0u);  // it was not suspended
}

// Stop ends run() from every phase, with the port closed and the stop told once.
TEST(SupervisorStop, StopDuringEachPhase) {
  struct Case {
    const char* phase;
    std::deque<std::optional<std::string>> ports;
    std::deque<std::string> steps;
    int closes;
    std::size_t sessions;
  };
  const std::vector<Case> cases = {
      {"no-port wait", {std::nullopt}, {}, 0, 0}, {"back-off", {}, {"open-fails"}, 0, 0},
      {"settle", {}, {"session-blocks"}, 1, 0},   {"session", {}, {"session-blocks"}, 1, 1},
      {"suspended", {}, {"open-fails"}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    const std::string phase = c.phase;
    World world;
    world.ports = c.ports;
    world.steps = c.steps;
    Event stop;
    std::atomic<bool> stopped_at_open{false};
    if (phase == "settle") {
      world.on_open = [&] {
        stop.set();  // set when the settle begins
        stopped_at_open = true;
      };
    }
    auto clock = std::make_shared<BlockingClock>(world);
    Supervisor supervisor(slow_policy(), world.services(), world, stop, nullptr, clock);
    std::thread running([&] { supervisor.run(SessionDeps{}); });
    if (phase == "no-port wait" || phase == "back-off" || phase == "suspended") {
      EXPECT_TRUE(clock->waiting.wait(10.0));
    }
    if (phase == "suspended") {
      supervisor.suspend();
      EXPECT_TRUE(world.suspended.wait(10.0));
    }
    if (phase == "session") {
      EXPECT_TRUE(world.in_session.wait(10.0));
    }
    while (phase == "settle" && !stopped_at_open) {
      std::this_thread::sleep_for(1ms);
    }
    stop.set();  // for the settle, already set by the opening
    running.join();
    EXPECT_EQ(world.closes, c.closes) << testing::PrintToString(world.log());
    EXPECT_EQ(world.count("stopping"), 1u);
    EXPECT_EQ(world.count("connected"), c.sessions);
  }
}

}  // namespace
}  // namespace pelorin
