// The console daemon's lines and waits around the supervisor, on a driven clock.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "common/line_printer.h"
#include "daemon/daemon_status.h"
#include "daemon/facility_check.h"
#include "fakes/manual_clock.h"
#include "listener/link/supervisor.h"
#include "listener/metrics/hardware_monitor.h"
#include "platform/hardware_sensors.h"
#include "unit/metrics/fake_sensors.h"

namespace pelorin {
namespace {

class RecordingSampler : public SamplerRole {
 public:
  void set_cpu_load_hint(int) override {}
  int get_gpu_load() override { return 0; }
  int get_network_percent() override { return 0; }
  Temperatures get_temperatures() override { return {-1, -1, -1, -1}; }
  std::vector<ProcessRow> get_process_rows() override { return {}; }
  std::uint64_t get_process_version() override { return 0; }
  void set_stats_enabled(bool enabled) override { calls.push_back("stats=" + flag(enabled)); }
  void set_temps_enabled(bool enabled) override { calls.push_back("temps=" + flag(enabled)); }
  void set_process_enabled(bool enabled) override { calls.push_back("process=" + flag(enabled)); }
  void set_sort_by_ram(bool) override {}
  void set_hide_idle(bool) override {}
  std::vector<std::string> calls;

 private:
  static std::string flag(bool value) { return value ? "on" : "off"; }
};

class OpenPort : public platform::SerialPort {
 public:
  explicit OpenPort(int* closes) : _closes(closes) {}
  std::size_t bytes_waiting() override { return 0; }
  std::string read_line() override { return {}; }
  bool wait_for_input(double) override { return false; }
  void interrupt_wait() override {}
  void cancel() override {}
  void write(std::string_view) override {}
  void flush() override {}
  bool is_open() const override { return _open; }
  void close() override {
    _open = false;
    ++*_closes;
    throw platform::SerialError("close failed");  // must be ignored
  }
  const std::string& name() const override { return _name; }

 private:
  int* _closes;
  bool _open = true;
  std::string _name = "COM5";
};

// What each attempt does, in order: "open-fails", "session-lost", "session-error",
// "session-stopped".
struct Script {
  std::deque<std::string> attempts;
  std::vector<double> waits;
  std::vector<std::string> lines;
  int closes = 0;
  std::vector<platform::PortInfo> present;
};

// Moves on by every wait and records the waits (the settle apart); stops the daemon after a
// number of them, or once the script is played.
class ScriptClock : public Clock {
 public:
  ScriptClock(Script& script, Event& stop) : _script(script), _stop(stop) {}
  double now() override { return _time.now(); }
  void sleep(double seconds) override { _time.advance(seconds); }
  bool wait(const Event& event, double seconds) override {
    _time.advance(seconds);
    if (seconds != OPEN_SETTLE_SECONDS) {
      _script.waits.push_back(seconds);
    }
    if (_script.waits.size() >= stop_after_waits || _script.attempts.empty()) {
      _stop.set();
    }
    return event.is_set();
  }
  std::size_t stop_after_waits = 1000;

 private:
  Script& _script;
  Event& _stop;
  ManualClock _time;
};

class DaemonSupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _previous = set_line_sink([this](std::string_view line) {
      std::lock_guard lock(_mutex);
      script.lines.emplace_back(line);
    });
  }
  void TearDown() override { set_line_sink(_previous); }

  void run(std::size_t interrupt_after_waits = 1000) {
    SupervisorServices services;
    services.choose_port = [this] {
      return choose ? choose() : std::optional<std::string>("COM5");
    };
    services.open_port = [this](const std::string&) -> std::unique_ptr<platform::SerialPort> {
      if (script.attempts.front() == "open-fails") {
        script.attempts.pop_front();
        throw platform::SerialError("could not open port COM5: No such file or directory");
      }
      if (script.attempts.front() == "open-absent" || script.attempts.front() == "open-denied") {
        const bool absent = script.attempts.front() == "open-absent";
        script.attempts.pop_front();
        throw platform::SerialOpenError(absent
                                            ? "could not open port COM5: No such file or directory"
                                            : "could not open port COM5: Permission denied");
      }
      return std::make_unique<OpenPort>(&script.closes);
    };
    services.run_session = [this](platform::SerialPort&, const SessionDeps&, const Event&,
                                  const Event&) {
      const std::string what = script.attempts.front();
      script.attempts.pop_front();
      if (what == "session-lost") {
        throw platform::SerialError("port COM5 hung up");
      }
      if (what == "session-error") {
        throw std::runtime_error("missing collaborator");
      }
      stop.set();
    };
    auto clock = std::make_shared<ScriptClock>(script, stop);
    clock->stop_after_waits = interrupt_after_waits;
    SessionDeps deps;
    deps.sampler = sampler;
    DaemonStatusLines status([this] { return script.present; });
    Supervisor supervisor(BackoffPolicy::daemon(), services, status, stop, nullptr, clock);
    supervisor.run(deps);
  }

  std::size_t count(const std::string& text) const {
    return static_cast<std::size_t>(std::count(script.lines.begin(), script.lines.end(), text));
  }

  Script script;
  Event stop;
  std::function<std::optional<std::string>()> choose;  // absent: always COM5
  std::shared_ptr<RecordingSampler> sampler = std::make_shared<RecordingSampler>();

 private:
  std::mutex _mutex;
  LineSink _previous;
};

TEST_F(DaemonSupervisorTest, FailedOpensBackOffUpToFifteenSeconds) {
  script.attempts.assign(7, "open-fails");
  script.present = {{"COM3", {}, {}, {}}, {"COM4", {}, {}, {}}};
  run(7);
  EXPECT_EQ(script.waits, (std::vector<double>{1, 2, 4, 8, 15, 15, 15}));
  EXPECT_EQ(count("Serial link lost on COM5: could not open port COM5: No such file or directory"),
            7u);
  EXPECT_EQ(count("COM5 is not present. Available: ['COM3', 'COM4']"), 7u);
  for (const char* text : {"Reconnecting in 1s...", "Reconnecting in 2s...",
                           "Reconnecting in 4s...", "Reconnecting in 8s..."}) {
    EXPECT_EQ(count(text), 1u) << text;
  }
  EXPECT_EQ(count("Reconnecting in 15s..."), 3u);
  ASSERT_GE(script.lines.size(), 2u);
  EXPECT_EQ(script.lines[script.lines.size() - 2], "");
  EXPECT_EQ(script.lines.back(), "Stopping.");
}

TEST_F(DaemonSupervisorTest, SuccessfulOpenResetsTheBackOff) {
  script.attempts = {"open-fails",   "open-fails", "open-fails",
                     "session-lost", "open-fails", "session-stopped"};
  script.present = {{"COM5", {}, {}, {}}};
  run();
  EXPECT_EQ(script.waits, (std::vector<double>{1, 2, 4, 1, 2}));
  EXPECT_EQ(count("Serial link lost on COM5: port COM5 hung up"), 1u);
  // Present: no "not present" line.
  for (const auto& line : script.lines) {
    EXPECT_EQ(line.find("is not present"), std::string::npos) << line;
  }
  EXPECT_EQ(script.lines.back(), "Stopping.");
}

TEST_F(DaemonSupervisorTest, PortThatKeepsFailingToOpenIsReportedOnceAMinute) {
  // Waits 1, 2, 4, 8, 15, 15, 15, 15, 15, 15 ...: the report comes at 0, then at the first
  // attempt a minute or more later (60 s after the start: the attempt after the 15 s waits that
  // reach 60), and so on. The wait itself is unchanged.
  script.attempts.assign(12, "open-absent");
  script.present = {{"COM3", {}, {}, {}}};
  run(12);
  EXPECT_EQ(script.waits, (std::vector<double>{1, 2, 4, 8, 15, 15, 15, 15, 15, 15, 15, 15}));
  const std::string lost =
      "Serial link lost on COM5: could not open port COM5: No such file or "
      "directory";
  // Attempts start at 0, 1, 3, 7, 15, 30, 45, 60, 75, 90, 105, 120 s: reported at 0, 60, 120.
  EXPECT_EQ(count(lost), 3u);
  EXPECT_EQ(count("COM5 is not present. Available: ['COM3']"), 3u);
  EXPECT_EQ(count("Reconnecting in 1s..."), 1u);
  EXPECT_EQ(count("Reconnecting in 2s..."), 0u);
  EXPECT_EQ(count("Reconnecting in 15s..."), 2u);
  EXPECT_EQ(script.lines.back(), "Stopping.");
}

TEST_F(DaemonSupervisorTest, ADifferentFailureOrAnOpenedPortStartsANewReport) {
  script.attempts = {"open-absent",  "open-absent", "open-denied",    "open-denied",
                     "session-lost", "open-absent", "session-stopped"};
  script.present = {{"COM5", {}, {}, {}}};
  run();
  EXPECT_EQ(count("Serial link lost on COM5: could not open port COM5: No such file or directory"),
            2u);  // before and after the session
  EXPECT_EQ(count("Serial link lost on COM5: could not open port COM5: Permission denied"), 1u);
  EXPECT_EQ(count("Serial link lost on COM5: port COM5 hung up"), 1u);
  EXPECT_EQ(script.waits, (std::vector<double>{1, 2, 4, 8, 1, 2}));
}

TEST_F(DaemonSupervisorTest, NoPortsPresentSaysNone) {
  script.attempts = {"open-fails"};
  run(1);
  EXPECT_EQ(count("COM5 is not present. Available: none"), 1u);
}

TEST_F(DaemonSupervisorTest, OtherFailuresAreListenerErrorsAndBackOff) {
  script.attempts = {"session-error", "session-stopped"};
  run();
  EXPECT_EQ(count("Listener error: missing collaborator"), 1u);
  EXPECT_EQ(count("Reconnecting in 1s..."), 0u);
  EXPECT_EQ(script.waits, (std::vector<double>{1}));
}

TEST_F(DaemonSupervisorTest, EveryAttemptSwitchesSamplingOffAndClosesThePort) {
  script.attempts = {"session-lost", "session-stopped"};
  run();
  EXPECT_EQ(sampler->calls, (std::vector<std::string>{"process=off", "temps=off", "stats=off",
                                                      "process=off", "temps=off", "stats=off"}));
  EXPECT_EQ(script.closes, 2);
  EXPECT_EQ(script.lines.back(), "Stopping.");
}

// A failed port listing does not end the daemon: told once, retried every 2 s, and the link
// comes up once listing works again.
TEST_F(DaemonSupervisorTest, FailedListingIsRetriedAtTheNoPortRate) {
  int listings = 0;
  choose = [&listings]() -> std::optional<std::string> {
    if (++listings <= 3) {
      throw platform::SerialError("Cannot list serial ports: libudev is not usable");
    }
    return "COM5";
  };
  script.attempts = {"session-stopped"};
  run();
  EXPECT_EQ(script.waits, (std::vector<double>{2.0, 2.0, 2.0}));
  EXPECT_EQ(
      count(std::string(LISTING_FAILED_PREFIX) + "Cannot list serial ports: libudev is not usable" +
            std::string(LISTING_RETRY_TEXT)),
      1u);
  EXPECT_EQ(count(std::string(LISTING_RESTORED_TEXT)), 1u);
  EXPECT_EQ(count("Stopping."), 1u);
  EXPECT_TRUE(script.attempts.empty());
}

TEST_F(DaemonSupervisorTest, InterruptDuringBackOffStops) {
  script.attempts = {"open-fails", "open-fails", "open-fails"};
  run(2);
  EXPECT_EQ(script.waits.size(), 2u);
  EXPECT_EQ(script.lines.back(), "Stopping.");
  EXPECT_EQ(script.lines[script.lines.size() - 2], "");
}

TEST(EnsurePackages, ReportsOptionalAndStopsOnRequired) {
  std::vector<std::string> lines;
  auto previous = set_line_sink([&lines](std::string_view line) { lines.emplace_back(line); });
  auto ok = [] { return std::optional<std::string>(); };
  auto missing = [] { return std::optional<std::string>("not here"); };
  auto throwing = []() -> std::optional<std::string> { throw std::runtime_error("boom"); };
  ensure_packages({{"serial", true, ok},
                   {"sensors", false, missing},
                   {"bus", false, throwing},
                   {"gpu", false, ok}});
  EXPECT_EQ(lines, (std::vector<std::string>{"Continuing without optional package sensors.", "",
                                             "Continuing without optional package bus.", ""}));
  lines.clear();
  try {
    ensure_packages(
        {{"sensors", false, missing}, {"counters", true, missing}, {"x", false, missing}});
    ADD_FAILURE() << "a missing required facility must stop the start";
  } catch (const MissingFacility& error) {
    EXPECT_NE(std::string(error.what()).find("counters"), std::string::npos);
    EXPECT_NE(std::string(error.what()).find("not here"), std::string::npos);
  }
  EXPECT_EQ(lines.size(), 2u);  // the optional one before it, nothing after
  set_line_sink(previous);
}

// The start-up tells the sensor outcome as it is: a library that opens is no missing package,
// and opening it is no success when it finds no sensor hardware.
TEST(SensorStartup, SensorLibraryThatOpensIsNoMissingPackage) {
  std::optional<std::string> opened_failure;
  auto computer = platform::make_sensor_computer();
  if (computer != nullptr) {
    try {
      computer->open();
    } catch (const std::exception& error) {
      opened_failure = error.what();
    }
    computer->close();
  }
  for (const auto& facility : platform_facilities()) {
    if (facility.name.find("hardware sensors") == std::string::npos) {
      continue;
    }
    const std::optional<std::string> reason = facility.probe();
    if (computer == nullptr) {
      EXPECT_TRUE(reason.has_value());
    } else {
      EXPECT_EQ(reason.has_value(), opened_failure.has_value()) << reason.value_or("");
    }
  }
}

TEST(SensorStartup, NoSensorHardwareIsNotReportedAsASuccess) {
  std::vector<std::string> lines;
  auto previous = set_line_sink([&lines](std::string_view line) { lines.emplace_back(line); });
  HardwareMonitor empty(std::make_unique<testing::FakeComputer>());
  HardwareMonitor::warn_if_sensors_unavailable(empty, false);
  set_line_sink(previous);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "fake-sensors initialized successfully."), 0);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "No readable sensor for: CPU, GPU, motherboard, disk.");
}

}  // namespace
}  // namespace pelorin
