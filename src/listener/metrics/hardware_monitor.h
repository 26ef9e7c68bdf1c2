#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "platform/hardware_sensors.h"

namespace pelorin {

// Temperatures (whole degrees C) and GPU load (whole percent) from the platform's sensor
// tree. Sensor identity is resolved once; polls refresh only the hardware that holds a cached
// sensor. Nothing here throws outward.
class HardwareMonitor {
 public:
  static constexpr int UNAVAILABLE = -1;
  static constexpr double GPU_REDISCOVER_INTERVAL_SECONDS = 10.0;
  static constexpr double CPU_SMOOTHING_WEIGHT = 0.3;

  static constexpr std::array<std::string_view, 3> SKIP_SENSOR_TOKENS = {"warning", "critical",
                                                                         "distance"};
  static constexpr std::array<std::string_view, 6> CPU_TEMP_PREFER = {
      "core average", "cpu package", "package", "tctl", "tdie", "core max"};
  static constexpr std::array<std::string_view, 3> GPU_TEMP_PREFER = {"gpu core", "gpu temperature",
                                                                      "core"};
  static constexpr std::array<std::string_view, 4> MOBO_TEMP_PREFER = {"system", "motherboard",
                                                                       "mainboard", "temperature"};
  static constexpr std::array<std::string_view, 2> DISK_TEMP_PREFER = {"temperature", "drive"};
  static constexpr std::array<std::string_view, 4> GPU_LOAD_PREFER = {"gpu core", "d3d 3d",
                                                                      "gpu total", "core"};

  enum class Category { none, cpu, gpu, mobo, disk };

  struct FastReading {
    std::optional<int> cpu_temp;
    std::optional<int> gpu_temp;
    std::optional<int> gpu_load;
  };
  struct SlowReading {
    std::optional<int> mobo_temp;
    std::optional<int> disk_temp;
  };
  struct TemperatureSet {
    std::optional<int> cpu;
    std::optional<int> gpu;
    std::optional<int> mobo;
    std::optional<int> disk;
    bool operator==(const TemperatureSet&) const = default;
  };
  struct CacheSizes {
    std::size_t cpu = 0, gpu = 0, mobo = 0, disk = 0, gpu_load = 0;
  };

  // Opens the platform's sensor library (may take seconds; never fails).
  HardwareMonitor();
  // Opens the given library; a null one leaves the monitor without values.
  explicit HardwareMonitor(std::unique_ptr<platform::SensorComputer> computer,
                           std::shared_ptr<Clock> clock = steady_clock());
  ~HardwareMonitor();
  HardwareMonitor(const HardwareMonitor&) = delete;
  HardwareMonitor& operator=(const HardwareMonitor&) = delete;

  bool initialized() const { return _initialized; }
  FastReading poll_fast();
  SlowReading poll_slow();
  // Closes the library; safe to call more than once and while another thread polls.
  void close();
  CacheSizes cache_sizes() const;

  // Fills missing CPU, motherboard and drive temperatures from the CPU load; truncated.
  static TemperatureSet estimate_missing(std::optional<int> cpu_temp, std::optional<int> gpu_temp,
                                         std::optional<int> mobo_temp, std::optional<int> disk_temp,
                                         int cpu_load);
  static Category classify(std::string_view type_name, std::string_view name);
  // Prints why temperatures are missing and what to do about it.
  static void warn_if_sensors_unavailable(HardwareMonitor& hw_monitor, bool estimating);

 private:
  using NamedSensors = std::vector<std::pair<std::string, std::shared_ptr<platform::Sensor>>>;
  using HardwareList = std::vector<std::shared_ptr<platform::HardwareItem>>;

  void _load();
  // After a failed load: opens the library's standard sensors in its place, when it has some.
  void _open_fallback();
  void _build_sensor_cache();
  void _cache_hardware(const std::shared_ptr<platform::HardwareItem>& item);
  void _rediscover_gpu();
  static void _update(const HardwareList& items);
  static std::optional<int> _read(const platform::Sensor& sensor);
  template <std::size_t N>
  static std::optional<int> _select(const NamedSensors& named_sensors,
                                    const std::array<std::string_view, N>& prefer);
  std::vector<std::string> _advice(const std::vector<std::string>& missing) const;

  std::unique_ptr<platform::SensorComputer> _computer;
  std::shared_ptr<Clock> _clock;
  bool _initialized = false;
  // Serialises polls against close() so that the library is never closed under a reader.
  mutable std::mutex _mutex;
  bool _closed = false;
  HardwareList _fast_hw;
  HardwareList _slow_hw;
  NamedSensors _cpu_temp_sensors;
  NamedSensors _gpu_temp_sensors;
  NamedSensors _mobo_temp_sensors;
  NamedSensors _disk_temp_sensors;
  NamedSensors _gpu_load_sensors;
  std::optional<double> _smoothed_cpu_temp;
  std::optional<int> _last_gpu_temp;
  double _last_gpu_rediscover_time = 0.0;
  bool _rediscovered_once = false;
};

}  // namespace pelorin
