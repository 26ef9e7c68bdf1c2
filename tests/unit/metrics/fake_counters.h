/*
 * Stands in for the real system counters: a test writes the public fields, and the overrides
 * return them or throw CounterError when the matching fail flag is set. CPU values are used up
 * from a queue, while other readings hold until changed. Call counts and the last path show what
 * was asked for.
 */
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <stdexcept>

#include "platform/system_counters.h"

namespace pelorin::testing {

// System counters that the test scripts; thread-safe because the sampler thread reads them.
class ScriptedCounters : public platform::SystemCounters {
 public:
  double cpu_percent() override {
    std::lock_guard guard(mutex);
    ++cpu_calls;
    // With {10, 20} queued, four calls give 10, 20, 20, 20; with nothing queued yet, the result is
    // 0.0.
    if (cpu_values.empty()) {
      return last_cpu;
    }
    last_cpu = cpu_values.front();
    cpu_values.pop_front();
    return last_cpu;
  }
  double memory_percent() override {
    std::lock_guard guard(mutex);
    if (fail_memory) {
      throw platform::CounterError("meminfo unreadable");
    }
    return memory;
  }
  std::uint64_t memory_total_bytes() override {
    std::lock_guard guard(mutex);
    if (fail_memory) {
      throw platform::CounterError("meminfo unreadable");
    }
    return memory_total;
  }
  platform::DiskUsage disk_usage(const std::string& path) override {
    std::lock_guard guard(mutex);
    disk_path = path;
    if (fail_disk) {
      throw platform::CounterError("statvfs failed");
    }
    return disk;
  }
  platform::NetworkBytes network_bytes() override {
    std::lock_guard guard(mutex);
    ++network_calls;
    if (fail_network) {
      throw platform::CounterError("net/dev unreadable");
    }
    return network;
  }
  unsigned logical_cpu_count() override { return 4; }

  // A test that changes fields while another thread samples must hold this as well.
  std::mutex mutex;
  std::deque<double> cpu_values;
  double last_cpu = 0.0;
  int cpu_calls = 0;
  double memory = 0.0;
  std::uint64_t memory_total = 0;
  platform::DiskUsage disk;
  std::string disk_path;
  platform::NetworkBytes network;
  int network_calls = 0;
  bool fail_memory = false;
  bool fail_disk = false;
  bool fail_network = false;
};

}  // namespace pelorin::testing
