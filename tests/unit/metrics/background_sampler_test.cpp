#include "listener/metrics/background_sampler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <limits>
#include <thread>

#include "fake_counters.h"
#include "fake_processes.h"
#include "fake_sensors.h"
#include "fakes/manual_clock.h"

namespace pelorin {
namespace {

using namespace std::chrono_literals;
using testing::FakeComputer;
using testing::FakeItem;
using testing::FakeSnapshot;
using testing::ScriptedCounters;

// One gate that a test opens once.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(_mutex);
    _entered = true;
    _cond.notify_all();
    _cond.wait(lock, [this] { return _open; });
  }
  void open() {
    std::lock_guard guard(_mutex);
    _open = true;
    _cond.notify_all();
  }
  bool wait_entered() {
    std::unique_lock lock(_mutex);
    return _cond.wait_for(lock, 20s, [this] { return _entered; });
  }

 private:
  std::mutex _mutex;
  std::condition_variable _cond;
  bool _open = false;
  bool _entered = false;
};

struct Rig {
  // The sampler thread blocks on this clock until the test moves it.
  std::shared_ptr<ManualClock> clock =
      std::make_shared<ManualClock>(1000.0, ManualClock::Waits::BLOCK);
  std::shared_ptr<ScriptedCounters> counters = std::make_shared<ScriptedCounters>();
  std::shared_ptr<FakeSnapshot::State> snapshot = std::make_shared<FakeSnapshot::State>();
  std::shared_ptr<FakeItem> cpu = std::make_shared<FakeItem>("Cpu", "cpu0");
  std::shared_ptr<FakeItem> gpu = std::make_shared<FakeItem>("GpuAmd", "gpu0");
  std::shared_ptr<FakeItem> mobo = std::make_shared<FakeItem>("SuperIO", "nct");
  std::shared_ptr<testing::FakeSensor> cpu_temp = cpu->add("Temperature", "CPU Package", 60);
  std::shared_ptr<testing::FakeSensor> gpu_temp = gpu->add("Temperature", "GPU Core");
  std::shared_ptr<testing::FakeSensor> gpu_load = gpu->add("Load", "GPU Core");
  std::shared_ptr<testing::FakeSensor> mobo_temp = mobo->add("Temperature", "System", 35);
  std::shared_ptr<std::atomic<int>> closes;
  std::shared_ptr<BackgroundSampler> sampler;

  std::shared_ptr<HardwareMonitor> make_hw() {
    auto computer = std::make_unique<FakeComputer>(
        std::vector<std::shared_ptr<platform::HardwareItem>>{cpu, gpu, mobo});
    closes = computer->closes;
    return std::make_shared<HardwareMonitor>(std::move(computer), clock);
  }

  void build(bool with_hw = true, BackgroundSampler::HardwareFactory factory = {}) {
    snapshot->rows = {{1, "init", 1.0, 1, 1024, 0}, {2, "busy", 50.0, 9, 2048, 0}};
    auto processes = std::make_shared<ProcessMonitor>(std::make_shared<testing::FakeCounters>(),
                                                      std::make_unique<FakeSnapshot>(snapshot), 14);
    sampler = std::make_shared<BackgroundSampler>(with_hw ? make_hw() : nullptr, processes,
                                                  counters, clock, std::move(factory));
  }

  // Until the thread has done what the last change let it do and waits on the clock again.
  bool settle() { return clock->wait_until_blocked(); }
  bool step(double seconds) {
    clock->advance(seconds);
    return settle();
  }
  int network_calls() {
    std::lock_guard guard(counters->mutex);
    return counters->network_calls;
  }

  ~Rig() {
    if (sampler) {
      sampler->stop();
    }
  }
};

TEST(BackgroundSampler, TemperaturesUnavailableUntilTheReaderExistsEvenWhenEstimating) {
  Rig rig;
  auto gate = std::make_shared<Gate>();
  rig.build(false, [&rig, gate] {
    gate->wait();
    return rig.make_hw();
  });
  rig.sampler->estimate_temps = true;
  rig.sampler->start();
  ASSERT_TRUE(gate->wait_entered());
  EXPECT_EQ(rig.sampler->get_temperatures(), (Temperatures{-1, -1, -1, -1}));
  gate->open();
  ASSERT_TRUE(rig.settle());
  ASSERT_NE(rig.sampler->hardware_monitor(), nullptr);
  // Nothing measured yet: every value is an estimate except the GPU, which stays missing.
  EXPECT_EQ(rig.sampler->get_temperatures(), (Temperatures{48, -1, 40, 40}));
}

TEST(BackgroundSampler, SleepsWithNothingEnabledAndResumesAtOnceWhenAStreamIs) {
  Rig rig;
  rig.build();
  const int cpu_updates = rig.cpu->updates;
  rig.sampler->start();
  ASSERT_TRUE(rig.settle());
  EXPECT_EQ(rig.sampler->completed_passes(), 1U);
  // No time limit on the wait: an hour later the thread has not made another pass.
  EXPECT_EQ(rig.clock->next_deadline(), std::numeric_limits<double>::infinity());
  ASSERT_TRUE(rig.step(3600.0));
  EXPECT_EQ(rig.sampler->completed_passes(), 1U);
  EXPECT_EQ(rig.network_calls(), 1);  // the constructor's reading only
  EXPECT_EQ(rig.cpu->updates, cpu_updates);
  EXPECT_EQ(rig.snapshot->samples, 0);
  EXPECT_EQ(rig.sampler->get_process_version(), 0U);
  EXPECT_TRUE(rig.sampler->get_process_rows().empty());
  EXPECT_EQ(rig.sampler->get_temperatures(), (Temperatures{-1, -1, -1, -1}));
  // Switching off what is off wakes nothing.
  rig.sampler->set_stats_enabled(false);
  rig.sampler->set_temps_enabled(false);
  rig.sampler->set_process_enabled(false);
  ASSERT_TRUE(rig.settle());
  EXPECT_EQ(rig.sampler->completed_passes(), 1U);

  // Enabling measures at once, without the clock moving, and then waits for the next due time.
  const double now = rig.clock->now();
  rig.sampler->set_stats_enabled(true);
  ASSERT_TRUE(rig.settle());
  EXPECT_EQ(rig.sampler->completed_passes(), 2U);
  EXPECT_EQ(rig.network_calls(), 2);
  EXPECT_GT(rig.cpu->updates, cpu_updates);
  EXPECT_EQ(rig.clock->next_deadline(), now + NETWORK_SAMPLE_INTERVAL_SECONDS);

  // Switched off again: one more pass at the due time finds nothing to do, then it sleeps.
  rig.sampler->set_stats_enabled(false);
  ASSERT_TRUE(rig.step(NETWORK_SAMPLE_INTERVAL_SECONDS));
  EXPECT_EQ(rig.network_calls(), 2);
  EXPECT_EQ(rig.clock->next_deadline(), std::numeric_limits<double>::infinity());
  const auto passes = rig.sampler->completed_passes();
  ASSERT_TRUE(rig.step(3600.0));
  EXPECT_EQ(rig.sampler->completed_passes(), passes);
}

// Every measurement keeps its own interval; the thread wakes at the earliest due time of what is
// on.
TEST(BackgroundSampler, EachMeasurementRunsOnItsOwnInterval) {
  struct Case {
    const char* name;
    bool stats, temps, process;
    int network, fast, slow, tables;  // measurements in the first 20 s, the first at 0 s
    double first_wait;
  };
  const Case cases[] = {
      {"stats", true, false, false, 40, 20, 0, 0, NETWORK_SAMPLE_INTERVAL_SECONDS},
      {"temps", false, true, false, 0, 20, 2, 0, HW_FAST_INTERVAL_SECONDS},
      {"process", false, false, true, 0, 0, 0, 14, PROCESS_INTERVAL_SECONDS},
      {"all", true, true, true, 40, 20, 2, 14, NETWORK_SAMPLE_INTERVAL_SECONDS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.build();
    rig.sampler->start();
    ASSERT_TRUE(rig.settle());
    const int network_before = rig.network_calls();
    const int fast_before = rig.cpu->updates;
    const int slow_before = rig.mobo->updates;
    const double start = rig.clock->now();
    rig.sampler->set_stats_enabled(c.stats);
    rig.sampler->set_temps_enabled(c.temps);
    rig.sampler->set_process_enabled(c.process);
    ASSERT_TRUE(rig.settle());
    EXPECT_EQ(rig.clock->next_deadline(), start + c.first_wait);
    // Just short of 20 s, in steps finer than every interval.
    for (int i = 0; i < 79; ++i) {
      ASSERT_TRUE(rig.step(0.25));
    }
    EXPECT_EQ(rig.network_calls() - network_before, c.network);
    EXPECT_EQ(rig.cpu->updates - fast_before, c.fast);
    EXPECT_EQ(rig.mobo->updates - slow_before, c.slow);
    EXPECT_EQ(static_cast<int>(rig.sampler->get_process_version()), c.tables);
  }
}

TEST(BackgroundSampler, ProcessTableOnEnableAndOnSortChangeWithoutWaitingForSchedule) {
  Rig rig;
  rig.build();
  rig.sampler->start();
  rig.sampler->set_process_enabled(true);
  ASSERT_TRUE(rig.settle());
  ASSERT_EQ(rig.sampler->get_process_version(), 1U);
  auto rows = rig.sampler->get_process_rows();
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_EQ(rows[0].name, "busy");
  // The clock stands still: only the force flag can bring another table.
  rig.sampler->set_sort_by_ram(true);
  ASSERT_TRUE(rig.settle());
  EXPECT_EQ(rig.sampler->get_process_version(), 2U);
  rig.sampler->set_hide_idle(false);
  ASSERT_TRUE(rig.settle());
  EXPECT_EQ(rig.sampler->get_process_version(), 3U);
  // Enabling again while enabled neither forces nor wakes.
  const auto passes = rig.sampler->completed_passes();
  rig.sampler->set_process_enabled(true);
  rig.sampler->set_sort_by_ram(true);
  ASSERT_TRUE(rig.settle());
  EXPECT_EQ(rig.sampler->completed_passes(), passes);
  EXPECT_EQ(rig.sampler->get_process_version(), 3U);
  // The schedule: 1.5 s after the previous collection.
  ASSERT_TRUE(rig.step(1.25));
  EXPECT_EQ(rig.sampler->get_process_version(), 3U);
  ASSERT_TRUE(rig.step(0.25));
  EXPECT_EQ(rig.sampler->get_process_version(), 4U);
}

// Collections keep to the sampler's grid however long each takes, and the grid moves to lie just
// ahead of the session's load turns, where one pass serves every measurement due.
TEST(BackgroundSampler, CollectionsKeepToTheGridWhichFollowsTheLoadTurns) {
  Rig rig;
  rig.build();
  std::mutex mutex;
  std::vector<double> collections;  // when each collection began
  double collection_seconds = 0.1;
  rig.snapshot->on_sample = [&] {
    std::lock_guard guard(mutex);
    if (collections.empty() || rig.clock->now() > collections.back()) {
      collections.push_back(rig.clock->now());
    }
    rig.clock->advance(collection_seconds);
  };
  const auto collected = [&] {
    std::lock_guard guard(mutex);
    return collections;
  };
  const auto to_next_pass = [&rig] {
    return rig.step(*rig.clock->next_deadline() - rig.clock->now());
  };
  rig.sampler->start();
  ASSERT_TRUE(rig.settle());
  const double start = rig.clock->now();
  rig.sampler->set_stats_enabled(true);
  rig.sampler->set_process_enabled(true);
  ASSERT_TRUE(rig.settle());
  while (rig.clock->now() < start + 4.4) {
    ASSERT_TRUE(to_next_pass());
  }
  auto times = collected();
  ASSERT_EQ(times.size(), 4u);  // at 0, 1.5, 3 and 4.5 s
  for (std::size_t i = 0; i < times.size(); ++i) {
    EXPECT_NEAR(times[i], start + PROCESS_INTERVAL_SECONDS * static_cast<double>(i), 1e-9);
  }

  // The session's load turns, every half second from off the grid.
  {
    std::lock_guard guard(mutex);
    collection_seconds = 0.0;
    collections.clear();
  }
  double turn = rig.clock->now() + 0.2;
  std::uint64_t passes_before_last_turns = 0;
  const int turns = 12;
  for (int i = 0; i < turns; ++i) {
    while (*rig.clock->next_deadline() < turn) {
      ASSERT_TRUE(to_next_pass());
    }
    ASSERT_TRUE(rig.step(turn - rig.clock->now()));
    rig.sampler->set_cpu_load_hint(10);
    if (i == turns - 7) {
      passes_before_last_turns = rig.sampler->completed_passes();
    }
    turn += 0.5;
  }
  // Once aligned: one pass a turn, each just ahead of it.
  EXPECT_EQ(rig.sampler->completed_passes() - passes_before_last_turns, 6u);
  EXPECT_NEAR(*rig.clock->next_deadline(), turn - AHEAD_OF_LOAD_TURN_SECONDS, 1e-9);
  times = collected();
  ASSERT_GE(times.size(), 3u);
  for (std::size_t i = 1; i < times.size(); ++i) {
    EXPECT_NEAR(times[i] - times[i - 1], PROCESS_INTERVAL_SECONDS, 1e-9);
  }
  EXPECT_NEAR(std::remainder(times.back() + AHEAD_OF_LOAD_TURN_SECONDS - turn, 0.5), 0.0, 1e-9);
}

// The session's load turns drift by a few milliseconds each (its waits end on whole
// milliseconds, and building a line takes time), so the grid moves a little later after the
// sampler has timed its wait: that wait still serves the measurements, with no second pass
// moments after it.
TEST(BackgroundSampler, LoadTurnsThatDriftCostNoExtraPasses) {
  for (const double drift : {0.001, 0.003, 0.008}) {
    Rig rig;
    rig.build();
    rig.sampler->start();
    ASSERT_TRUE(rig.settle());
    rig.sampler->set_stats_enabled(true);
    rig.sampler->set_process_enabled(true);
    ASSERT_TRUE(rig.settle());
    double turn = rig.clock->now() + 0.2;
    std::uint64_t passes_before = 0;
    const int turns = 16;
    for (int i = 0; i < turns; ++i) {
      while (*rig.clock->next_deadline() < turn) {
        ASSERT_TRUE(rig.step(*rig.clock->next_deadline() - rig.clock->now()));
      }
      ASSERT_TRUE(rig.step(turn - rig.clock->now()));
      rig.sampler->set_cpu_load_hint(10);
      if (i == turns - 9) {
        passes_before = rig.sampler->completed_passes();
      }
      turn += 0.5 + drift;
    }
    // One pass a turn, and the network still measured on each.
    EXPECT_EQ(rig.sampler->completed_passes() - passes_before, 8u) << "drift " << drift;
    const int calls_before = rig.network_calls();
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(rig.step(*rig.clock->next_deadline() - rig.clock->now()));
    }
    EXPECT_EQ(rig.network_calls() - calls_before, 4) << "drift " << drift;
  }
}

TEST(BackgroundSampler, SnapshotListenerHearsOfEveryNewTableOnceItCanBeRead) {
  Rig rig;
  rig.build();
  rig.snapshot->fail = true;  // a failed collection brings no table to tell of
  std::mutex mutex;
  std::vector<std::uint64_t> heard;
  auto heard_count = [&] {
    std::lock_guard guard(mutex);
    return heard.size();
  };
  // The listener reads the sampler at once: it runs outside the sampler's lock.
  ASSERT_TRUE(rig.sampler->set_snapshot_listener([&] {
    const std::uint64_t version = rig.sampler->get_process_version();
    std::lock_guard guard(mutex);
    heard.push_back(version);
  }));
  rig.sampler->start();
  rig.sampler->set_process_enabled(true);
  ASSERT_TRUE(rig.settle());
  ASSERT_TRUE(rig.step(PROCESS_INTERVAL_SECONDS));
  EXPECT_EQ(rig.snapshot->samples, 2);
  EXPECT_EQ(heard_count(), 0U);
  rig.snapshot->fail = false;
  rig.sampler->set_sort_by_ram(true);
  ASSERT_TRUE(rig.settle());
  EXPECT_EQ(heard_count(), 1U);
  rig.sampler->set_hide_idle(false);
  ASSERT_TRUE(rig.settle());
  {
    std::lock_guard guard(mutex);
    EXPECT_EQ(heard, (std::vector<std::uint64_t>{1, 2}));
  }
  // Removed: later tables go unheard.
  rig.sampler->set_snapshot_listener({});
  rig.sampler->set_sort_by_ram(false);
  ASSERT_TRUE(rig.settle());
  EXPECT_EQ(rig.sampler->get_process_version(), 3U);
  EXPECT_EQ(heard_count(), 2U);
}

TEST(BackgroundSampler, StatsStreamRefreshesFastSensorsOnly) {
  Rig rig;
  rig.build();
  rig.gpu_load->set(std::nullopt);
  const int mobo_updates = rig.mobo->updates;
  rig.sampler->start();
  rig.sampler->set_stats_enabled(true);
  ASSERT_TRUE(rig.settle());
  EXPECT_EQ(rig.sampler->get_temperatures()[0], 60);
  EXPECT_EQ(rig.sampler->get_gpu_load(), 0);          // none stored as 0
  EXPECT_EQ(rig.sampler->get_temperatures()[1], -1);  // none reported as -1
  const int cpu_updates = rig.cpu->updates;
  rig.gpu_load->set(42);
  rig.gpu_temp->set(51);
  ASSERT_TRUE(rig.step(0.5));
  EXPECT_EQ(rig.sampler->get_gpu_load(), 0);  // the fast set is not due yet
  ASSERT_TRUE(rig.step(0.5));
  EXPECT_EQ(rig.sampler->get_gpu_load(), 42);
  EXPECT_GT(rig.cpu->updates, cpu_updates);
  EXPECT_EQ(rig.sampler->get_temperatures()[1], 51);
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(rig.step(0.5));
  }
  EXPECT_EQ(rig.mobo->updates, mobo_updates);
  EXPECT_EQ(rig.sampler->get_temperatures()[2], -1);
  // The temperature stream adds the slow set.
  rig.sampler->set_temps_enabled(true);
  ASSERT_TRUE(rig.settle());
  EXPECT_EQ(rig.sampler->get_temperatures()[2], 35);
}

TEST(BackgroundSampler, NetworkLoadFromByteRate) {
  Rig rig;
  rig.build();
  rig.sampler->start();
  ASSERT_TRUE(rig.settle());
  auto set_network = [&](platform::NetworkBytes bytes) {
    std::lock_guard guard(rig.counters->mutex);
    rig.counters->network = bytes;
  };
  set_network({1048576, 1572864});  // 2621440 bytes in one second
  ASSERT_TRUE(rig.step(1.0));
  rig.sampler->set_stats_enabled(true);
  ASSERT_TRUE(rig.settle());
  EXPECT_EQ(rig.sampler->get_network_percent(), 50);
  set_network({1048576, 1572864 + 5242880});  // 10 MiB/s over half a second
  ASSERT_TRUE(rig.step(0.5));
  EXPECT_EQ(rig.sampler->get_network_percent(), 100);
  set_network({0, 10});  // counters reset
  ASSERT_TRUE(rig.step(0.5));
  EXPECT_EQ(rig.sampler->get_network_percent(), 0);
  set_network({0, 2621450});
  ASSERT_TRUE(rig.step(0.5));
  EXPECT_EQ(rig.sampler->get_network_percent(), 100);
  {
    std::lock_guard guard(rig.counters->mutex);
    rig.counters->fail_network = true;
  }
  ASSERT_TRUE(rig.step(0.5));
  EXPECT_EQ(rig.sampler->get_network_percent(), 0);
  // After a pause the rate is the average over the whole pause.
  {
    std::lock_guard guard(rig.counters->mutex);
    rig.counters->fail_network = false;
  }
  rig.sampler->set_stats_enabled(false);
  ASSERT_TRUE(rig.step(120.0));
  // 2621440 bytes a second over the 120.5 s since the last sample before the pause.
  set_network({0, 2621450 + 315883520});
  rig.sampler->set_stats_enabled(true);
  ASSERT_TRUE(rig.settle());
  EXPECT_EQ(rig.sampler->get_network_percent(), 50);
}

TEST(BackgroundSampler, FailuresNeverEndTheThread) {
  Rig rig;
  rig.build();
  rig.snapshot->fail = true;
  rig.cpu->fail_update = true;
  rig.cpu_temp->throws = true;
  {
    std::lock_guard guard(rig.counters->mutex);
    rig.counters->fail_network = true;
  }
  rig.sampler->start();
  rig.sampler->set_stats_enabled(true);
  rig.sampler->set_temps_enabled(true);
  rig.sampler->set_process_enabled(true);
  ASSERT_TRUE(rig.settle());
  // The schedule goes on as after success.
  ASSERT_TRUE(rig.step(PROCESS_INTERVAL_SECONDS));
  EXPECT_EQ(rig.snapshot->samples, 2);
  EXPECT_EQ(rig.sampler->get_process_version(), 0U);
  EXPECT_EQ(rig.sampler->get_temperatures()[0], -1);
  rig.snapshot->fail = false;
  rig.sampler->set_sort_by_ram(true);
  ASSERT_TRUE(rig.settle());
  EXPECT_EQ(rig.sampler->get_process_version(), 1U);
}

TEST(BackgroundSampler, StopDuringCollectionEndsAfterItAndClosesTheReader) {
  Rig rig;
  rig.build();
  auto gate = std::make_shared<Gate>();
  rig.snapshot->on_sample = [gate] { gate->wait(); };
  rig.sampler->start();
  rig.sampler->set_process_enabled(true);
  ASSERT_TRUE(gate->wait_entered());
  auto stopped = std::async(std::launch::async, [&] { rig.sampler->stop(); });
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(*rig.closes, 0);  // the reader is not closed under a running pass
  gate->open();
  stopped.get();
  EXPECT_EQ(*rig.closes, 1);
  EXPECT_EQ(rig.sampler->get_process_version(), 1U);     // the collection ran to its end
  EXPECT_FALSE(rig.clock->next_deadline().has_value());  // and the thread waits no more
  rig.sampler->stop();                                   // a second stop is harmless
  EXPECT_EQ(*rig.closes, 1);
}

TEST(BackgroundSampler, EstimatesUseTheCpuLoadHint) {
  Rig rig;
  rig.build();
  rig.cpu_temp->set(std::nullopt);
  rig.gpu_temp->set(70);
  rig.sampler->estimate_temps = true;
  rig.sampler->set_cpu_load_hint(100);
  rig.sampler->start();
  rig.sampler->set_temps_enabled(true);
  ASSERT_TRUE(rig.settle());
  // CPU estimated from load 100 and GPU 70; the motherboard is measured; the disk estimated.
  EXPECT_EQ(rig.sampler->get_temperatures(), (Temperatures{97, 70, 35, 42}));
}

}  // namespace
}  // namespace pelorin
