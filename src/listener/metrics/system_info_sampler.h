#pragma once

#include <memory>
#include <optional>
#include <string>

#include "listener/roles/session_roles.h"
#include "platform/system_counters.h"
#include "platform/system_info.h"

namespace pelorin {

// The eight SYSINFO texts. Fixed texts are read once at construction.
class SystemInfoSampler : public SystemInfoRole {
 public:
  // The real platform.
  SystemInfoSampler();
  // gpu_module may be null (no GPU enumeration).
  SystemInfoSampler(std::shared_ptr<platform::SystemCounters> counters,
                    std::shared_ptr<platform::GpuEnumerator> gpu_module,
                    std::unique_ptr<platform::SystemInfoSource> source);

  SystemInfoTexts sample() override;
  std::string get_gpu_label();
  std::string get_ram_label();
  std::string get_disk_label();

 private:
  static std::string _detect_motherboard(platform::SystemInfoSource& source);
  static std::string _detect_cpu(platform::SystemInfoSource& source);

  std::shared_ptr<platform::SystemCounters> _counters;
  std::shared_ptr<platform::GpuEnumerator> _gpu_module;
  std::string _hostname;
  std::string _platform;
  std::string _distribution;
  std::string _motherboard;
  std::string _cpu;
  std::optional<std::string> _gpu;
};

}  // namespace pelorin
