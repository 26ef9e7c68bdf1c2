#include "listener/metrics/background_sampler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "common/manual_clock.h"
#include "fake_counters.h"
#include "fake_processes.h"
#include "fake_sensors.h"

namespace pelorin {
namespace {

using namespace std::chrono_literals;
using testing::FakeComputer;
using testing::FakeItem;
using testing::FakeSnapshot;
using testing::ScriptedCounters;

template <typename Predicate>
bool wait_until(Predicate predicate, std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) {
      return true;
    }
    std::this_thread::sleep_for(2ms);
  }
  return predicate();
}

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
  bool entered() {
    std::lock_guard guard(_mutex);
    return _entered;
  }

 private:
  std::mutex _mutex;
  std::condition_variable _cond;
  bool _open = false;
  bool _entered = false;
};

struct Rig {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1000.0);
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

  // Waits for n more completed passes of the thread.
  bool passes(std::uint64_t n) {
    const auto target = sampler->completed_passes() + n;
    return wait_until([&] { return sampler->completed_passes() >= target; });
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
  ASSERT_TRUE(wait_until([&] { return gate->entered(); }));
  EXPECT_EQ(rig.sampler->get_temperatures(), (Temperatures{-1, -1, -1, -1}));
  gate->open();
  ASSERT_TRUE(wait_until([&] { return rig.sampler->hardware_monitor() != nullptr; }));
  // Nothing measured yet: every value is an estimate except the GPU, which stays missing.
  EXPECT_EQ(rig.sampler->get_temperatures(), (Temperatures{48, -1, 40, 40}));
}

TEST(BackgroundSampler, NothingIsMeasuredWithNoStreamEnabled) {
  Rig rig;
  rig.build();
  const int cpu_updates = rig.cpu->updates;
  rig.sampler->start();
  ASSERT_TRUE(rig.passes(3));
  EXPECT_EQ(rig.counters->network_calls, 1);  // the constructor's reading only
  EXPECT_EQ(rig.cpu->updates, cpu_updates);
  EXPECT_EQ(rig.snapshot->samples, 0);
  EXPECT_EQ(rig.sampler->get_process_version(), 0U);
  EXPECT_TRUE(rig.sampler->get_process_rows().empty());
  EXPECT_EQ(rig.sampler->get_temperatures(), (Temperatures{-1, -1, -1, -1}));
}

TEST(BackgroundSampler, ProcessTableOnEnableAndOnSortChangeWithoutWaitingForSchedule) {
  Rig rig;
  rig.build();
  rig.sampler->start();
  rig.sampler->set_process_enabled(true);
  ASSERT_TRUE(wait_until([&] { return rig.sampler->get_process_version() == 1; }));
  auto rows = rig.sampler->get_process_rows();
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_EQ(rows[0].name, "busy");
  // The clock stands still: only the force flag can bring another table.
  rig.sampler->set_sort_by_ram(true);
  ASSERT_TRUE(wait_until([&] { return rig.sampler->get_process_version() == 2; }));
  rig.sampler->set_hide_idle(false);
  ASSERT_TRUE(wait_until([&] { return rig.sampler->get_process_version() == 3; }));
  // Enabling again while enabled neither forces nor wakes.
  rig.sampler->set_process_enabled(true);
  rig.sampler->set_sort_by_ram(true);
  ASSERT_TRUE(rig.passes(3));
  EXPECT_EQ(rig.sampler->get_process_version(), 3U);
  // The schedule: 1.5 s after the end of the previous collection.
  rig.clock->advance(1.5);
  ASSERT_TRUE(wait_until([&] { return rig.sampler->get_process_version() == 4; }));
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
  ASSERT_TRUE(wait_until([&] { return rig.snapshot->samples >= 1; }));
  ASSERT_TRUE(rig.passes(2));
  EXPECT_EQ(heard_count(), 0U);
  rig.snapshot->fail = false;
  rig.sampler->set_sort_by_ram(true);
  ASSERT_TRUE(wait_until([&] { return heard_count() == 1; }));
  rig.sampler->set_hide_idle(false);
  ASSERT_TRUE(wait_until([&] { return heard_count() == 2; }));
  {
    std::lock_guard guard(mutex);
    EXPECT_EQ(heard, (std::vector<std::uint64_t>{1, 2}));
  }
  // Removed: later tables go unheard.
  rig.sampler->set_snapshot_listener({});
  rig.sampler->set_sort_by_ram(false);
  ASSERT_TRUE(wait_until([&] { return rig.sampler->get_process_version() == 3; }));
  ASSERT_TRUE(rig.passes(1));
  EXPECT_EQ(heard_count(), 2U);
}

TEST(BackgroundSampler, StatsStreamRefreshesFastSensorsOnly) {
  Rig rig;
  rig.build();
  rig.gpu_load->set(std::nullopt);
  const int mobo_updates = rig.mobo->updates;
  rig.sampler->start();
  rig.sampler->set_stats_enabled(true);
  ASSERT_TRUE(wait_until([&] { return rig.sampler->get_temperatures()[0] == 60; }));
  EXPECT_EQ(rig.sampler->get_gpu_load(), 0);          // none stored as 0
  EXPECT_EQ(rig.sampler->get_temperatures()[1], -1);  // none reported as -1
  const int cpu_updates = rig.cpu->updates;
  rig.gpu_load->set(42);
  rig.gpu_temp->set(51);
  rig.clock->advance(1.0);
  ASSERT_TRUE(wait_until([&] { return rig.sampler->get_gpu_load() == 42; }));
  EXPECT_GT(rig.cpu->updates, cpu_updates);
  EXPECT_EQ(rig.sampler->get_temperatures()[1], 51);
  rig.clock->advance(20.0);
  ASSERT_TRUE(rig.passes(2));
  EXPECT_EQ(rig.mobo->updates, mobo_updates);
  EXPECT_EQ(rig.sampler->get_temperatures()[2], -1);
  // The temperature stream adds the slow set.
  rig.sampler->set_temps_enabled(true);
  ASSERT_TRUE(wait_until([&] { return rig.sampler->get_temperatures()[2] == 35; }));
}

TEST(BackgroundSampler, NetworkLoadFromByteRate) {
  Rig rig;
  rig.build();
  rig.sampler->start();
  {
    std::lock_guard guard(rig.counters->mutex);
    rig.counters->network = {1048576, 1572864};  // 2621440 bytes in one second
  }
  rig.clock->advance(1.0);
  rig.sampler->set_stats_enabled(true);
  ASSERT_TRUE(wait_until([&] { return rig.sampler->get_network_percent() == 50; }));
  {
    std::lock_guard guard(rig.counters->mutex);
    rig.counters->network.received += 5242880;  // 10 MiB/s over half a second
  }
  rig.clock->advance(0.5);
  ASSERT_TRUE(wait_until([&] { return rig.sampler->get_network_percent() == 100; }));
  {
    std::lock_guard guard(rig.counters->mutex);
    rig.counters->network = {0, 10};  // counters reset
  }
  rig.clock->advance(0.5);
  ASSERT_TRUE(wait_until([&] { return rig.sampler->get_network_percent() == 0; }));
  {
    std::lock_guard guard(rig.counters->mutex);
    rig.counters->network = {0, 2621450};
  }
  rig.clock->advance(0.5);
  ASSERT_TRUE(wait_until([&] { return rig.sampler->get_network_percent() == 100; }));
  {
    std::lock_guard guard(rig.counters->mutex);
    rig.counters->fail_network = true;
  }
  rig.clock->advance(0.5);
  ASSERT_TRUE(wait_until([&] { return rig.sampler->get_network_percent() == 0; }));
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
  ASSERT_TRUE(wait_until([&] { return rig.snapshot->samples >= 1; }));
  ASSERT_TRUE(rig.passes(2));
  EXPECT_EQ(rig.sampler->get_process_version(), 0U);
  EXPECT_EQ(rig.sampler->get_temperatures()[0], -1);
  rig.snapshot->fail = false;
  rig.sampler->set_sort_by_ram(true);
  ASSERT_TRUE(wait_until([&] { return rig.sampler->get_process_version() == 1; }));
}

TEST(BackgroundSampler, StopDuringCollectionEndsAfterItAndClosesTheReader) {
  Rig rig;
  rig.build();
  auto gate = std::make_shared<Gate>();
  rig.snapshot->on_sample = [gate] { gate->wait(); };
  rig.sampler->start();
  rig.sampler->set_process_enabled(true);
  ASSERT_TRUE(wait_until([&] { return gate->entered(); }));
  auto stopped = std::async(std::launch::async, [&] { rig.sampler->stop(); });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(*rig.closes, 0);  // the reader is not closed under a running pass
  gate->open();
  stopped.get();
  EXPECT_EQ(*rig.closes, 1);
  const auto passes = rig.sampler->completed_passes();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rig.sampler->completed_passes(), passes);
  rig.sampler->stop();  // a second stop is harmless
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
  ASSERT_TRUE(wait_until([&] { return rig.sampler->get_temperatures()[1] == 70; }));
  // CPU estimated from load 100 and GPU 70; the motherboard is measured; the disk estimated.
  EXPECT_EQ(rig.sampler->get_temperatures(), (Temperatures{97, 70, 35, 42}));
}

}  // namespace
}  // namespace pelorin
