#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "config_mgr/shared_config.h"

namespace pelorin {
namespace {

TEST(SharedConfig, SavesAreSerialisedAndWriteTheMapOfTheirMoment) {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<long long> written;
  std::mutex written_mutex;
  auto store = std::make_shared<SharedConfig>(DEFAULT_CONFIG, [&](const Config& cfg) {
    if (inside.fetch_add(1) != 0) {
      ++overlaps;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    {
      std::lock_guard lock(written_mutex);
      written.push_back(cfg["brightness"].get<long long>());
    }
    inside.fetch_sub(1);
    return true;
  });
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 25; ++i) {
        store->set_and_save("brightness", t * 100 + i);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(written.size(), 100U);
  // The last save wrote what the map holds at the end.
  EXPECT_EQ(written.back(), store->get("brightness")->get<long long>());
}

TEST(SharedConfig, SaveChangedTouchesTheMapOnlyAfterASuccessfulSave) {
  bool succeed = false;
  Config saved;
  SharedConfig store(DEFAULT_CONFIG, [&](const Config& cfg) {
    saved = cfg;
    return succeed;
  });
  const auto change = [](Config& cfg) { cfg["weather_city"] = "Berlin, Germany"; };
  EXPECT_FALSE(store.save_changed(change));
  EXPECT_EQ(saved["weather_city"], "Berlin, Germany");
  // The callback saw the changed map, but its false leaves the held one as it was.
  EXPECT_FALSE(store.get("weather_city"));
  succeed = true;
  EXPECT_TRUE(store.save_changed(change));
  EXPECT_EQ(store.get("weather_city"), Config("Berlin, Germany"));
  EXPECT_EQ(store.snapshot(), saved);
}

TEST(SharedConfig, GetSetAndUpdate) {
  SharedConfig store(DEFAULT_CONFIG, [](const Config&) { return true; });
  EXPECT_EQ(store.get("port"), Config("AUTO"));
  EXPECT_FALSE(store.get("missing"));
  store.set("port", "COM7");
  store.update([](Config& cfg) { cfg["brightness"] = 40; });
  const Config snapshot = store.snapshot();
  EXPECT_EQ(snapshot["port"], "COM7");
  EXPECT_EQ(snapshot["brightness"], 40);
}

}  // namespace
}  // namespace pelorin
