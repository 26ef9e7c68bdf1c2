#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelorin::platform {

struct BoardIds {
  std::string vendor;
  std::string product;
};

// Fixed facts about the machine. host_name and the OS texts throw on failure; the rest give
// empty texts or none.
class SystemInfoSource {
 public:
  virtual ~SystemInfoSource() = default;
  virtual std::string host_name() = 0;
  virtual std::string os_name() = 0;         // "Linux"
  virtual std::string os_release() = 0;      // kernel release
  virtual std::string os_description() = 0;  // one line, e.g. the distribution's pretty name
  virtual std::string os_version() = 0;      // fallback when the description is empty
  virtual std::optional<BoardIds> board() = 0;
  virtual std::string processor_name() = 0;  // the OS's processor identification text
  virtual std::string machine() = 0;         // architecture name, e.g. x86_64
};

std::unique_ptr<SystemInfoSource> make_system_info_source();

// GPU names; optional facility.
class GpuEnumerator {
 public:
  virtual ~GpuEnumerator() = default;
  virtual std::vector<std::string> gpu_names() = 0;
};

// Null when the platform has no GPU enumeration.
std::shared_ptr<GpuEnumerator> make_gpu_enumerator();

}  // namespace pelorin::platform
