/*
 * Turns a platform sensor tree into whole-degree temperatures and a GPU load. Construction opens
 * the library, refreshes each hardware item and its direct sub-items, and sorts their useful
 * sensors into lists by category; if that fails, the library's standard sensors are tried instead.
 * Later polls work from those lists: they refresh only the hardware known to hold a useful sensor,
 * then pick one reading per value by preferred name. CPU and GPU are polled apart from motherboard
 * and disk, so each group can have its own pace. Both polls and close() take the same mutex, and
 * after closing they return empty readings.
 */
#include "listener/metrics/hardware_monitor.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "common/line_printer.h"
#include "common/text.h"
#include "common/trace.h"

namespace pelorin {
namespace {

bool contains(std::string_view text, std::string_view token) {
  return text.find(token) != std::string_view::npos;
}

template <typename List>
bool contains_any(std::string_view text, const List& tokens) {
  return std::any_of(tokens.begin(), tokens.end(),
                     [&](std::string_view token) { return contains(text, token); });
}

// The separator is added only once the output has text, so one item comes back unchanged and an
// empty list gives an empty string.
std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) {
      out += separator;
    }
    out += item;
  }
  return out;
}

// Clamping comes before the cast so that the value fits an int. The fraction is dropped, not
// rounded: 71.25 becomes 71.
int truncate_clamped(double value, double low, double high) {
  return static_cast<int>(std::trunc(std::clamp(value, low, high)));
}

}  // namespace

HardwareMonitor::HardwareMonitor() : HardwareMonitor(platform::make_sensor_computer()) {}

HardwareMonitor::HardwareMonitor(std::unique_ptr<platform::SensorComputer> computer,
                                 std::shared_ptr<Clock> clock)
    : _computer(std::move(computer)), _clock(std::move(clock)) {
  _load();
}

// close() does its work only once, so an earlier explicit call does no harm here.
HardwareMonitor::~HardwareMonitor() {
  close();
}

void HardwareMonitor::_load() {
  if (!_computer) {
    return;  // no sensor library on this platform: silent, like a missing library file
  }
  try {
    // The library must be open before its hardware can be listed. The flag is set only after both
    // steps succeed, because polls return empty readings until then.
    _computer->open();
    _build_sensor_cache();
    _initialized = true;
    // Without any sensor hardware there is no success to report; the diagnosis says why.
    if (!_computer->hardware().empty()) {
      print_line(_computer->library_name() + " initialized successfully.");
      print_line("");
    }
  } catch (const std::exception& exc) {
    print_line(_computer->library_name() + " not available (" + exc.what() +
               "). Falling back to standard sensors.");
    print_line("");
    _initialized = false;
    _open_fallback();
  }
}

// The replacement is opened before the failed library is given up, so _computer still points to a
// usable object for names and advice if there is no replacement or it fails too. In those cases
// _initialized stays false and polls return nothing.
void HardwareMonitor::_open_fallback() {
  std::unique_ptr<platform::SensorComputer> fallback;
  try {
    fallback = _computer->fallback();
    if (!fallback) {
      return;
    }
    fallback->open();
  } catch (const std::exception&) {
    // No standard sensors either: the library that failed stays, for its messages and close().
    if (fallback) {
      try {
        fallback->close();
      } catch (const std::exception&) {
      }
    }
    return;
  }
  // The failed library is being replaced, so an error while closing it must not stop the switch.
  try {
    _computer->close();
  } catch (const std::exception&) {
  }
  _computer = std::move(fallback);
  try {
    _build_sensor_cache();
    _initialized = true;
  } catch (const std::exception&) {
    _initialized = false;
  }
}

// The order of the tests decides when several would match. CPU and GPU are also looked for in the
// item's name and win over the rest, so a "SuperIO" item named "CPU Monitor" counts as cpu.
// Motherboard and disk are recognised by type alone, and Category::none keeps the item out of the
// cache.
HardwareMonitor::Category HardwareMonitor::classify(std::string_view type_name,
                                                    std::string_view name) {
  const std::string type = to_lower_ascii(type_name);
  const std::string item = to_lower_ascii(name);
  if (contains(type, "cpu") || contains(item, "cpu")) {
    return Category::cpu;
  }
  if (contains(type, "gpu") || contains(item, "gpu")) {
    return Category::gpu;
  }
  if (contains(type, "motherboard") || contains(type, "mainboard") || contains(type, "superio")) {
    return Category::mobo;
  }
  if (contains(type, "storage") || contains(type, "hdd") || contains(type, "ssd") ||
      contains(type, "nvme")) {
    return Category::disk;
  }
  return Category::none;
}

void HardwareMonitor::_cache_hardware(const std::shared_ptr<platform::HardwareItem>& item) {
  const Category category = classify(item->type_name(), item->name());
  if (category == Category::none) {
    return;
  }
  NamedSensors* temps = nullptr;
  switch (category) {
    case Category::cpu:
      temps = &_cpu_temp_sensors;
      break;
    case Category::gpu:
      temps = &_gpu_temp_sensors;
      break;
    case Category::mobo:
      temps = &_mobo_temp_sensors;
      break;
    case Category::disk:
      temps = &_disk_temp_sensors;
      break;
    case Category::none:
      return;
  }
  // Set for a sensor that is already cached as well, since it tells whether the hardware is worth
  // refreshing, not whether something new was found.
  bool qualifying = false;
  const auto add = [&](NamedSensors& list, std::string name,
                       const std::shared_ptr<platform::Sensor>& sensor) {
    qualifying = true;
    // Sensors are compared by pointer, so a repeated GPU search over the same objects adds no
    // duplicates. Two different sensors with the same name are both kept.
    const bool known = std::any_of(list.begin(), list.end(),
                                   [&](const auto& pair) { return pair.second == sensor; });
    if (!known) {
      list.emplace_back(std::move(name), sensor);
    }
  };
  for (const auto& sensor : item->sensors()) {
    if (!sensor) {
      continue;
    }
    const std::string type = to_lower_ascii(sensor->type_name());
    std::string name = to_lower_ascii(sensor->name());
    if (type == "temperature") {
      // Names are already in lower case here, as the token lists are. Skipped names such as
      // "critical" must stay out of the list, because _select may fall back to the highest reading
      // and would otherwise report a limit as a temperature.
      if (!contains_any(name, SKIP_SENSOR_TOKENS)) {
        add(*temps, std::move(name), sensor);
      }
    } else if (type == "load" && category == Category::gpu) {
      add(_gpu_load_sensors, std::move(name), sensor);
    }
  }
  // Hardware that gave no sensor is left out of both sets, so polls spend no time refreshing it.
  if (!qualifying) {
    return;
  }
  // The set decides which poll refreshes the item: poll_fast for CPU and GPU, poll_slow for
  // motherboard and disk. A sub-item is entered on its own, without its parent.
  HardwareList& set =
      (category == Category::cpu || category == Category::gpu) ? _fast_hw : _slow_hw;
  if (std::find(set.begin(), set.end(), item) == set.end()) {
    set.push_back(item);
  }
}

void HardwareMonitor::_build_sensor_cache() {
  for (const auto& item : _computer->hardware()) {
    // Going through _update with a one-item list swallows a failed refresh, so the item's sensors
    // are still cached and may become readable in a later poll.
    _update({item});
    _cache_hardware(item);
    for (const auto& sub : item->sub_hardware()) {
      _update({sub});
      _cache_hardware(sub);
    }
  }
  const auto sizes = cache_sizes();
  const std::string name = _computer->trace_name();
  trace((name.empty() ? std::string("Sensors") : name + " sensors") +
        " cached: cpu=" + std::to_string(sizes.cpu) + " gpu=" + std::to_string(sizes.gpu) +
        " mobo=" + std::to_string(sizes.mobo) + " disk=" + std::to_string(sizes.disk) +
        " gpuload=" + std::to_string(sizes.gpu_load));
}

HardwareMonitor::CacheSizes HardwareMonitor::cache_sizes() const {
  // The values are matched by position, so their order must follow the fields of CacheSizes.
  return {_cpu_temp_sensors.size(), _gpu_temp_sensors.size(), _mobo_temp_sensors.size(),
          _disk_temp_sensors.size(), _gpu_load_sensors.size()};
}

// Called by poll_fast while no GPU temperature sensor is cached, for a GPU whose sensors appear
// only after start. Unlike _update, a failed refresh here ends the whole search until the next
// attempt; what was cached before the failure stays.
void HardwareMonitor::_rediscover_gpu() {
  try {
    for (const auto& item : _computer->hardware()) {
      if (classify(item->type_name(), item->name()) != Category::gpu) {
        continue;
      }
      item->update();
      _cache_hardware(item);
      for (const auto& sub : item->sub_hardware()) {
        sub->update();
        _cache_hardware(sub);
      }
    }
  } catch (const std::exception&) {
    // A GPU that cannot be searched now is searched again later.
  }
}

void HardwareMonitor::_update(const HardwareList& items) {
  for (const auto& item : items) {
    try {
      item->update();
    } catch (const std::exception&) {
      // Skipped for this poll; the others are still refreshed.
    }
  }
}

std::optional<int> HardwareMonitor::_read(const platform::Sensor& sensor) {
  try {
    const auto value = sensor.value();
    // Missing, non-finite and huge values count as no reading. The limit of 1e9 also keeps the
    // cast to int below in range.
    if (!value || !std::isfinite(*value) || std::fabs(*value) > 1e9) {
      return std::nullopt;
    }
    return static_cast<int>(std::nearbyint(*value));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

template <std::size_t N>
std::optional<int> HardwareMonitor::_select(const NamedSensors& named_sensors,
                                            const std::array<std::string_view, N>& prefer) {
  // The token order outranks the sensor order: the first preferred token with a readable sensor
  // wins, even if another sensor is hotter. With "gpu core" at 65 and "gpu hot spot" at 80 the
  // result is 65.
  for (std::string_view token : prefer) {
    for (const auto& [name, sensor] : named_sensors) {
      if (contains(name, token)) {
        if (const auto value = _read(*sensor)) {
          return value;
        }
      }
    }
  }
  // Reached when no preferred sensor could be read. The highest of the readable ones is used, so
  // in the example above a failing "gpu core" gives 80; with none readable the result is empty.
  std::optional<int> highest;
  for (const auto& pair : named_sensors) {
    const auto value = _read(*pair.second);
    if (value && (!highest || *value > *highest)) {
      highest = value;
    }
  }
  return highest;
}

HardwareMonitor::FastReading HardwareMonitor::poll_fast() {
  std::lock_guard guard(_mutex);
  if (!_initialized || _closed) {
    return {};
  }
  if (_gpu_temp_sensors.empty()) {
    const double now = _clock->now();
    // The first search runs at once whatever the clock shows; later ones wait more than
    // GPU_REDISCOVER_INTERVAL_SECONDS. After a search at 100.0, a poll at 110.0 does not search
    // but one at 110.5 does.
    if (!_rediscovered_once || now - _last_gpu_rediscover_time > GPU_REDISCOVER_INTERVAL_SECONDS) {
      _rediscovered_once = true;
      _last_gpu_rediscover_time = now;
      _rediscover_gpu();
    }
  }
  _update(_fast_hw);
  FastReading reading;
  const auto cpu = _select(_cpu_temp_sensors, CPU_TEMP_PREFER);
  auto gpu = _select(_gpu_temp_sensors, GPU_TEMP_PREFER);
  auto load = _select(_gpu_load_sensors, GPU_LOAD_PREFER);
  // A GPU temperature that cannot be read now is replaced by the last one that could, for as long
  // as the gap lasts. The CPU temperature and GPU load are not held over in this way.
  if (gpu) {
    _last_gpu_temp = gpu;
  } else if (_last_gpu_temp) {
    gpu = _last_gpu_temp;
  }
  if (cpu) {
    // The first reading is taken as it is, then each new one counts for 0.3: after 50, a reading
    // of 60 gives 0.3 * 60 + 0.7 * 50 = 53. The unrounded value is kept, so rounding errors do not
    // build up. A missing reading leaves it untouched.
    _smoothed_cpu_temp = _smoothed_cpu_temp ? CPU_SMOOTHING_WEIGHT * *cpu +
                                                  (1.0 - CPU_SMOOTHING_WEIGHT) * *_smoothed_cpu_temp
                                            : static_cast<double>(*cpu);
    reading.cpu_temp = static_cast<int>(std::nearbyint(*_smoothed_cpu_temp));
  }
  reading.gpu_temp = gpu;
  if (load) {
    reading.gpu_load = std::clamp(*load, 0, 100);
  }
  return reading;
}

HardwareMonitor::SlowReading HardwareMonitor::poll_slow() {
  std::lock_guard guard(_mutex);
  if (!_initialized || _closed) {
    return {};
  }
  _update(_slow_hw);
  return {_select(_mobo_temp_sensors, MOBO_TEMP_PREFER),
          _select(_disk_temp_sensors, DISK_TEMP_PREFER)};
}

HardwareMonitor::TemperatureSet HardwareMonitor::estimate_missing(std::optional<int> cpu_temp,
                                                                  std::optional<int> gpu_temp,
                                                                  std::optional<int> mobo_temp,
                                                                  std::optional<int> disk_temp,
                                                                  int cpu_load) {
  // The GPU temperature only feeds the formulas, with 45 standing in for a missing or zero one; a
  // missing GPU value stays missing in the result. At a CPU load of 50 without a GPU value, the
  // CPU gets 42 + 22.5 + 6.75 = 71.25, so 71, the motherboard 46 and the disk 40.
  const double gpu = (gpu_temp && *gpu_temp != 0) ? *gpu_temp : 45.0;
  TemperatureSet out{cpu_temp, gpu_temp, mobo_temp, disk_temp};
  if (!out.cpu) {
    out.cpu = truncate_clamped(42.0 + cpu_load * 0.45 + gpu * 0.15, 35.0, 98.0);
  }
  if (!out.mobo) {
    out.mobo = truncate_clamped(36.0 + cpu_load * 0.12 + gpu * 0.1, 30.0, 80.0);
  }
  if (!out.disk) {
    out.disk = truncate_clamped(37.0 + gpu * 0.08, 30.0, 70.0);
  }
  return out;
}

void HardwareMonitor::close() {
  std::lock_guard guard(_mutex);
  if (_closed) {
    return;
  }
  // Set before the library is closed, so a close that throws is not tried again.
  _closed = true;
  if (_computer) {
    try {
      _computer->close();
    } catch (const std::exception&) {
    }
  }
}

// Takes _mutex, which is not recursive, so it must not be called from code that already holds it.
std::vector<std::string> HardwareMonitor::_advice(const std::vector<std::string>& missing) const {
  std::lock_guard guard(_mutex);
  if (!_computer) {
    return {};
  }
  try {
    return _computer->advice(missing);
  } catch (const std::exception&) {
    return {};
  }
}

void HardwareMonitor::warn_if_sensors_unavailable(HardwareMonitor& hw_monitor, bool estimating) {
  const std::string library =
      hw_monitor._computer ? hw_monitor._computer->library_name() : std::string("Sensor library");
  if (!hw_monitor.initialized()) {
    print_line(library + " unavailable -- temperatures will show as N/A.");
    // What would bring them: the same advice as for sensors that read nothing.
    for (const auto& line : hw_monitor._advice({"CPU", "GPU", "motherboard", "disk"})) {
      print_line(line);
    }
    print_line("");
    return;
  }
  // These are real polls: the CPU reading here already enters the smoothing, and the GPU reading
  // is remembered.
  const auto fast = hw_monitor.poll_fast();
  const auto slow = hw_monitor.poll_slow();
  std::vector<std::string> missing;
  if (!fast.cpu_temp)
    missing.emplace_back("CPU");
  if (!fast.gpu_temp)
    missing.emplace_back("GPU");
  if (!slow.mobo_temp)
    missing.emplace_back("motherboard");
  if (!slow.disk_temp)
    missing.emplace_back("disk");
  if (missing.empty()) {
    return;
  }
  print_line("No readable sensor for: " + join(missing, ", ") + ".");
  for (const auto& line : hw_monitor._advice(missing)) {
    print_line(line);
  }
  if (estimating) {
    print_line("  --estimate-temps is ON: missing values are SYNTHESISED from CPU load");
    print_line("  and will not match HWMonitor.");
  } else {
    print_line("  Missing values are reported as N/A on the device.");
  }
  print_line("");
}

}  // namespace pelorin
