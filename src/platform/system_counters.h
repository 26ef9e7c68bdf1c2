#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace pelorin::platform {

// A counter that could not be read (file missing, malformed text, failed system call).
class CounterError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DiskUsage {
  std::uint64_t used_bytes = 0;
  std::uint64_t total_bytes = 0;
};

struct NetworkBytes {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
};

// Whole-machine load counters. Every operation throws CounterError when it cannot read.
class SystemCounters {
 public:
  virtual ~SystemCounters() = default;
  // Total CPU utilisation over all logical CPUs, 0 to 100, since the previous call of this
  // operation; the first call only sets the starting point.
  virtual double cpu_percent() = 0;
  // Share of physical memory in use, 0 to 100.
  virtual double memory_percent() = 0;
  virtual std::uint64_t memory_total_bytes() = 0;
  virtual DiskUsage disk_usage(const std::string& path) = 0;
  // Bytes sent and received over all network interfaces (loopback left out) since boot.
  virtual NetworkBytes network_bytes() = 0;
  // Logical CPUs; 0 when the count is unknown.
  virtual unsigned logical_cpu_count() = 0;
};

std::shared_ptr<SystemCounters> make_system_counters();

// The path whose file system is reported as "the disk" (the root of the system drive).
std::string system_disk_path();

}  // namespace pelorin::platform
