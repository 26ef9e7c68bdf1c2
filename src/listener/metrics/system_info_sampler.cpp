/*
 * Gathers the eight SYSINFO texts. The constructor reads host, system, board and processor once,
 * and the source is released afterwards. The GPU name is looked up on first request and then kept,
 * while RAM and disk are read anew for each sample().
 */
#include "listener/metrics/system_info_sampler.h"

#include "common/text.h"
#include "listener/roles/formatting.h"

namespace pelorin {
namespace {

// Every SYSINFO text is cut to the default field width.
std::string field(std::string_view text) {
  return sanitize_field(text);
}

}  // namespace

SystemInfoSampler::SystemInfoSampler()
    : SystemInfoSampler(platform::make_system_counters(), platform::make_gpu_enumerator(),
                        platform::make_system_info_source()) {}

SystemInfoSampler::SystemInfoSampler(std::shared_ptr<platform::SystemCounters> counters,
                                     std::shared_ptr<platform::GpuEnumerator> gpu_module,
                                     std::unique_ptr<platform::SystemInfoSource> source)
    : _counters(std::move(counters)), _gpu_module(std::move(gpu_module)) {
  // source must not be null. A std::exception from the name reads leaves the constructor, whereas
  // the board and CPU lookups catch theirs and yield a fallback text.
  _hostname = field(source->host_name());
  _platform = field(source->os_name() + " " + source->os_release());
  std::string description = source->os_description();
  if (description.empty()) {
    description = source->os_version();
  }
  _distribution = field(description);
  _motherboard = field(_detect_motherboard(*source));
  _cpu = field(_detect_cpu(*source));
}

std::string SystemInfoSampler::_detect_motherboard(platform::SystemInfoSource& source) {
  try {
    if (const auto board = source.board()) {
      const std::string joined =
          std::string(trim_ascii(board->vendor)) + " " + std::string(trim_ascii(board->product));
      // The second trim removes the joining space when one part is blank: "" and "X200" give "
      // X200", then "X200". Two blank parts leave an empty label, which leads to the fallback.
      std::string label(trim_ascii(joined));
      if (!label.empty()) {
        return label;
      }
    }
  } catch (const std::exception&) {
  }
  return "Unknown Motherboard";
}

std::string SystemInfoSampler::_detect_cpu(platform::SystemInfoSource& source) {
  try {
    // The machine text is used only when the processor name is blank after trimming.
    for (const std::string& found : {source.processor_name(), source.machine()}) {
      std::string candidate(trim_ascii(found));
      if (!candidate.empty()) {
        return candidate;
      }
    }
  } catch (const std::exception&) {
  }
  return "Unknown CPU";
}

std::string SystemInfoSampler::get_gpu_label() {
  if (_gpu) {
    return *_gpu;
  }
  if (_gpu_module) {
    try {
      const auto names = _gpu_module->gpu_names();
      if (!names.empty()) {
        _gpu = field(names.front());
      }
    } catch (const std::exception&) {
    }
  }
  // The fallback is kept too, so a failed or empty enumeration is not repeated by later samples.
  if (!_gpu || _gpu->empty()) {
    _gpu = "Unknown GPU";
  }
  return *_gpu;
}

std::string SystemInfoSampler::get_ram_label() {
  try {
    return field(format_bytes(_counters->memory_total_bytes()));
  } catch (const std::exception&) {
    return "Unknown";
  }
}

std::string SystemInfoSampler::get_disk_label() {
  try {
    const auto usage = _counters->disk_usage(platform::system_disk_path());
    // 256 GiB used of 512 GiB gives "256.0G/512.0G".
    return field(format_bytes(usage.used_bytes) + "/" + format_bytes(usage.total_bytes));
  } catch (const std::exception&) {
    return "Unknown";
  }
}

SystemInfoTexts SystemInfoSampler::sample() {
  return {_hostname, _platform,       _distribution,   _motherboard,
          _cpu,      get_gpu_label(), get_ram_label(), get_disk_label()};
}

}  // namespace pelorin
