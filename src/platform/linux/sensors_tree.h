#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hardware_sensors.h"

// The hardware tree built from Linux sensor chips: libsensors and the plain sysfs hwmon reader
// both describe each chip the same way and share this mapping.
namespace pelorin::platform::linux_sensors {

// "Cpu", "GpuAmd", "GpuNvidia", "Gpu", "SuperIO", "Storage" or "Other" for an hwmon name.
std::string hardware_type_for_chip(std::string_view prefix);
// The sensor name shown to the monitor for a temperature label of a chip; index counts the
// chip's temperature inputs from 0.
std::string temperature_name(std::string_view prefix, std::string_view label, std::size_t index);

// Chips report unconnected inputs as 127 or -128 degrees C (and worse); such readings are no
// value, or the hottest-reading fallback would pick them.
std::optional<double> plausible_temperature(std::optional<double> celsius);

using ValuesReader = std::function<std::vector<std::optional<double>>()>;
using ValueReader = std::function<std::optional<double>()>;

struct ChipDescription {
  std::string prefix;               // hwmon name: coretemp, k10temp, amdgpu, nvme, ...
  std::string name;                 // chip name, e.g. k10temp-pci-00c3
  std::vector<std::string> labels;  // temperature labels in input order
};

// A hardware item for one chip. read_temps gives the values in label order; read_load (GPU
// chips only, may be empty) the GPU busy percentage.
std::shared_ptr<HardwareItem> make_chip_item(const ChipDescription& chip, ValuesReader read_temps,
                                             ValueReader read_load = {});

// A GPU item with one temperature and one load sensor (NVML devices).
std::shared_ptr<HardwareItem> make_gpu_item(std::string type_name, std::string name,
                                            ValueReader read_temp, ValueReader read_load);

// GPU busy percentage from the device folder of a DRM or hwmon node (gpu_busy_percent).
ValueReader gpu_busy_reader(const std::filesystem::path& device_dir);

// Every chip under an hwmon class folder (/sys/class/hwmon or a recorded copy of it).
std::vector<std::shared_ptr<HardwareItem>> read_hwmon_tree(const std::filesystem::path& root);

// The folders where lm-sensors' sensors-detect is looked for: PATH, and the sbin folders that an
// ordinary user's PATH lacks on Debian.
std::string sensors_detect_search_path();
// Whether sensors-detect (so the lm-sensors package) is in one of the ':'-separated folders.
bool sensors_detect_installed(const std::string& search_path);

// A sensor library over an hwmon folder, read through sysfs files; sensors-detect is looked for
// along search_path.
std::unique_ptr<SensorComputer> make_hwmon_computer(
    std::filesystem::path root, std::string search_path = sensors_detect_search_path());

// Linux advice lines for missing temperatures; chip_count is the number of chips found, and
// detector_installed whether lm-sensors is installed.
std::vector<std::string> linux_sensor_advice(const std::vector<std::string>& missing,
                                             std::size_t chip_count, bool detector_installed);

}  // namespace pelorin::platform::linux_sensors
