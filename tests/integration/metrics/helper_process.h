#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace pelorin::testing {

// A copy of this test executable started in a helper mode (see helper_process.cpp): it burns
// CPU, holds touched memory or carries an odd process name until it is killed.
class HelperProcess {
 public:
  static HelperProcess burn(int threads);
  static HelperProcess hold_memory(std::uint64_t megabytes);
  static HelperProcess named(const std::string& name);
  HelperProcess(HelperProcess&& other) noexcept;
  HelperProcess& operator=(HelperProcess&&) = delete;
  ~HelperProcess();
  pid_t pid() const { return _pid; }

 private:
  HelperProcess(const std::string& variable, const std::string& value);
  pid_t _pid = -1;
};

}  // namespace pelorin::testing
