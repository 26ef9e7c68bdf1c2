/*
 * Builds hardware items with temperature and GPU load sensors, either from callbacks that a caller
 * supplies or from a hwmon folder tree. Each item pairs its sensors with reader callbacks:
 * update() runs the readers and stores the results, and the sensors then hand out the stored
 * values without touching the hardware. Readers match values to sensors by position, so a failed
 * read must leave an empty slot rather than shorten the list. The same code maps driver names and
 * labels to display names, and words the advice for sensors that are missing.
 */
#include "platform/linux/sensors_tree.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <set>

#include "common/number_text.h"
#include "common/text.h"
#include "platform/linux/proc_parse.h"
#include "platform/linux/proc_read.h"

namespace pelorin::platform::linux_sensors {
namespace {

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view prefix) { return text.rfind(prefix, 0) == 0; });
}

// The lock lets one thread store a value while another reads it. The names never change after
// construction and need no lock. The value is empty until the first set().
class ValueSensor : public Sensor {
 public:
  ValueSensor(std::string type_name, std::string name)
      : _type_name(std::move(type_name)), _name(std::move(name)) {}
  std::string type_name() const override { return _type_name; }
  std::string name() const override { return _name; }
  std::optional<double> value() const override {
    std::lock_guard guard(_mutex);
    return _value;
  }
  void set(std::optional<double> value) {
    std::lock_guard guard(_mutex);
    _value = value;
  }

 private:
  std::string _type_name;
  std::string _name;
  mutable std::mutex _mutex;
  std::optional<double> _value;
};

class ChipItem : public HardwareItem {
 public:
  ChipItem(std::string type_name, std::string name, std::vector<std::shared_ptr<ValueSensor>> temps,
           ValuesReader read_temps, std::shared_ptr<ValueSensor> load, ValueReader read_load)
      : _type_name(std::move(type_name)),
        _name(std::move(name)),
        _temps(std::move(temps)),
        _read_temps(std::move(read_temps)),
        _load(std::move(load)),
        _read_load(std::move(read_load)) {}

  std::string type_name() const override { return _type_name; }
  std::string name() const override { return _name; }

  // A result list shorter than _temps, or a missing reader, empties the sensors left over, so no
  // old reading lingers. Temperatures pass the plausibility check; the load is stored as read.
  void update() override {
    const auto values = _read_temps ? _read_temps() : std::vector<std::optional<double>>{};
    for (std::size_t i = 0; i < _temps.size(); ++i) {
      _temps[i]->set(plausible_temperature(i < values.size() ? values[i] : std::nullopt));
    }
    if (_load) {
      _load->set(_read_load ? _read_load() : std::nullopt);
    }
  }

  std::vector<std::shared_ptr<HardwareItem>> sub_hardware() const override { return {}; }

  // Hands out the same sensor objects on each call, so a caller that keeps one sees the values of
  // later updates.
  std::vector<std::shared_ptr<Sensor>> sensors() const override {
    std::vector<std::shared_ptr<Sensor>> out(_temps.begin(), _temps.end());
    if (_load) {
      out.push_back(_load);
    }
    return out;
  }

 private:
  std::string _type_name;
  std::string _name;
  std::vector<std::shared_ptr<ValueSensor>> _temps;
  ValuesReader _read_temps;
  std::shared_ptr<ValueSensor> _load;
  ValueReader _read_load;
};

// The divisor turns the file's integer into the wanted unit: 45500 with divisor 1000 gives 45.5.
std::optional<double> read_number(const std::filesystem::path& path, double divisor) {
  std::string text;
  if (!linux_proc::read_file(path.string(), text)) {
    return std::nullopt;
  }
  const auto value = linux_proc::parse_sysfs_integer(text);
  if (!value) {
    return std::nullopt;
  }
  return static_cast<double>(*value) / divisor;
}

// Trims the trailing newline that sysfs files end with, so "coretemp\n" compares equal to
// "coretemp". An unreadable file gives the same empty string as an empty one. The cast is needed
// because isspace is undefined for negative char values.
std::string read_text(const std::filesystem::path& path) {
  std::string text;
  if (!linux_proc::read_file(path.string(), text)) {
    return {};
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.pop_back();
  }
  return text;
}

class HwmonComputer : public SensorComputer {
 public:
  HwmonComputer(std::filesystem::path root, std::string search_path)
      : _root(std::move(root)), _search_path(std::move(search_path)) {}
  std::string library_name() const override { return "hwmon"; }
  // A missing root is an error, while a root without usable chips just gives no items. Opening
  // again replaces the list instead of adding to it.
  void open() override {
    std::error_code error;
    if (!std::filesystem::is_directory(_root, error)) {
      throw SensorError("no hwmon folder at " + _root.string());
    }
    _items = read_hwmon_tree(_root);
  }
  void close() override {}
  std::vector<std::shared_ptr<HardwareItem>> hardware() const override { return _items; }
  std::vector<std::string> advice(const std::vector<std::string>& missing) const override {
    return linux_sensor_advice(missing, _items.size(), sensors_detect_installed(_search_path));
  }

 private:
  std::filesystem::path _root;
  std::string _search_path;
  std::vector<std::shared_ptr<HardwareItem>> _items;
};

}  // namespace

// Both limits are excluded: 126.9 passes and 127.0 is dropped. The condition is a negated "inside
// the range", so NaN, for which both comparisons are false, is dropped too.
std::optional<double> plausible_temperature(std::optional<double> celsius) {
  constexpr double LOWEST_CELSIUS = -55.0;
  constexpr double UNCONNECTED_CELSIUS = 127.0;
  if (!celsius || !(*celsius > LOWEST_CELSIUS && *celsius < UNCONNECTED_CELSIUS)) {
    return std::nullopt;
  }
  return celsius;
}

// Driver families match by prefix, so nct6775 gives SuperIO, while GPU and storage drivers must
// match in full. Code that picks load readers tests for a leading "Gpu", so a new GPU type must
// keep that start.
std::string hardware_type_for_chip(std::string_view prefix) {
  const std::string name = to_lower_ascii(prefix);
  if (starts_with_any(
          name, {"coretemp", "k10temp", "k8temp", "zenpower", "cpu_thermal", "via_cputemp"})) {
    return "Cpu";
  }
  if (name == "amdgpu" || name == "radeon") {
    return "GpuAmd";
  }
  if (name == "nouveau") {
    return "GpuNvidia";
  }
  if (starts_with_any(name, {"nct", "it8", "it87", "f71", "f81", "w83", "asus", "gigabyte_wmi",
                             "dell_smm", "thinkpad"})) {
    return "SuperIO";
  }
  if (name == "nvme" || name == "drivetemp") {
    return "Storage";
  }
  return "Other";
}

// Comparisons use the lower-case label, but labels passed through keep their own case. For amdgpu,
// "junction" becomes "GPU Hot Spot" and an unlisted "Foo" becomes "GPU Foo".
std::string temperature_name(std::string_view prefix, std::string_view label, std::size_t index) {
  const std::string type = hardware_type_for_chip(prefix);
  const std::string low = to_lower_ascii(label);
  if (type == "GpuAmd") {
    if (low == "edge")
      return "GPU Core";
    if (low == "junction")
      return "GPU Hot Spot";
    if (low == "mem")
      return "GPU Memory";
    return "GPU " + std::string(label);
  }
  if (type == "GpuNvidia" || type == "Gpu") {
    // index is the position in the chip's label list, not the number in the file name.
    return index == 0 ? "GPU Core" : "GPU " + std::string(label);
  }
  if (type == "Storage") {
    if (low.find("temperature") != std::string::npos)
      return std::string(label);
    if (std::regex_match(low, std::regex("temp[0-9]+")))
      return "Drive Temperature";
    return std::string(label) + " Temperature";
  }
  if (type == "SuperIO" && low == "systin") {
    return "System (SYSTIN)";
  }
  return std::string(label);
}

// read_temps must return its values in the order of chip.labels. An empty read_load means that no
// load sensor is made at all.
std::shared_ptr<HardwareItem> make_chip_item(const ChipDescription& chip, ValuesReader read_temps,
                                             ValueReader read_load) {
  std::vector<std::shared_ptr<ValueSensor>> temps;
  for (std::size_t i = 0; i < chip.labels.size(); ++i) {
    temps.push_back(std::make_shared<ValueSensor>(
        "Temperature", temperature_name(chip.prefix, chip.labels[i], i)));
  }
  std::shared_ptr<ValueSensor> load;
  if (read_load) {
    load = std::make_shared<ValueSensor>("Load", "GPU Core");
  }
  return std::make_shared<ChipItem>(hardware_type_for_chip(chip.prefix), chip.name,
                                    std::move(temps), std::move(read_temps), std::move(load),
                                    std::move(read_load));
}

// Unlike make_chip_item, this always makes both sensors; with an empty reader they simply stay
// without a value. The single temperature is wrapped in a one-element list to fit ChipItem.
std::shared_ptr<HardwareItem> make_gpu_item(std::string type_name, std::string name,
                                            ValueReader read_temp, ValueReader read_load) {
  std::vector<std::shared_ptr<ValueSensor>> temps{
      std::make_shared<ValueSensor>("Temperature", "GPU Core")};
  auto load = std::make_shared<ValueSensor>("Load", "GPU Core");
  ValuesReader read_temps = [read_temp = std::move(read_temp)] {
    return std::vector<std::optional<double>>{read_temp ? read_temp() : std::nullopt};
  };
  return std::make_shared<ChipItem>(std::move(type_name), std::move(name), std::move(temps),
                                    std::move(read_temps), std::move(load), std::move(read_load));
}

// The file is looked for once, here, and an empty reader tells the caller there is no load to
// show. If the file goes away later, the reader gives nullopt.
ValueReader gpu_busy_reader(const std::filesystem::path& device_dir) {
  const auto path = device_dir / "gpu_busy_percent";
  std::error_code error;
  if (!std::filesystem::exists(path, error)) {
    return {};
  }
  return [path] { return read_number(path, 1.0); };
}

std::vector<std::shared_ptr<HardwareItem>> read_hwmon_tree(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> dirs;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(root, error)) {
    dirs.push_back(entry.path());
  }
  // Directory order is unspecified, so sorting keeps the item order stable. The order is textual:
  // hwmon10 comes before hwmon2.
  std::sort(dirs.begin(), dirs.end());
  std::vector<std::shared_ptr<HardwareItem>> items;
  const std::regex input("temp([0-9]+)_input");
  for (const auto& dir : dirs) {
    ChipDescription chip;
    chip.prefix = read_text(dir / "name");
    if (chip.prefix.empty()) {
      continue;
    }
    // The folder name tells apart two chips with the same driver, such as nvme-hwmon1 and
    // nvme-hwmon2.
    chip.name = chip.prefix + "-" + dir.filename().string();
    // The set orders the inputs by number, so temp2 comes before temp10.
    std::set<int> indexes;
    for (const auto& file : std::filesystem::directory_iterator(dir, error)) {
      std::smatch match;
      const std::string filename = file.path().filename().string();
      if (std::regex_match(filename, match, input)) {
        if (const auto index = parse_int<int>(match.str(1))) {
          indexes.insert(*index);
        }
      }
    }
    std::vector<std::filesystem::path> inputs;
    for (int index : indexes) {
      const std::string stem = "temp" + std::to_string(index);
      std::string label = read_text(dir / (stem + "_label"));
      chip.labels.push_back(label.empty() ? stem : label);
      inputs.push_back(dir / (stem + "_input"));
    }
    // Captures the paths by value because the reader outlives this loop. They were collected
    // alongside the labels, so values[i] belongs to labels[i].
    ValuesReader read_temps = [inputs] {
      std::vector<std::optional<double>> values;
      values.reserve(inputs.size());
      for (const auto& path : inputs) {
        values.push_back(read_number(path, 1000.0));
      }
      return values;
    };
    ValueReader read_load;
    if (hardware_type_for_chip(chip.prefix).find("Gpu") == 0) {
      read_load = gpu_busy_reader(dir / "device");
    }
    // A chip with a name but no temperature inputs is still added, and so counts as a found chip
    // in the advice.
    items.push_back(make_chip_item(chip, std::move(read_temps), std::move(read_load)));
  }
  return items;
}

std::unique_ptr<SensorComputer> make_hwmon_computer(std::filesystem::path root,
                                                    std::string search_path) {
  return std::make_unique<HwmonComputer>(std::move(root), std::move(search_path));
}

// The sbin folders are added because an ordinary user's PATH often lacks them. An unset PATH
// leaves an empty first entry, which the search skips.
std::string sensors_detect_search_path() {
  const char* path = std::getenv("PATH");
  return std::string(path != nullptr ? path : "") + ":/usr/local/sbin:/usr/sbin:/sbin";
}

// Without another colon, end is the text's length, so the last folder is searched too and start
// then passes the end. "/a::/b" gives "/a", an empty entry that is skipped, and "/b".
bool sensors_detect_installed(const std::string& search_path) {
  std::size_t start = 0;
  while (start <= search_path.size()) {
    const std::size_t end = std::min(search_path.find(':', start), search_path.size());
    const std::string folder = search_path.substr(start, end - start);
    if (!folder.empty()) {
      const std::string candidate = folder + "/sensors-detect";
      std::error_code ec;
      // access alone would also accept a folder, where X_OK means permission to enter it.
      if (std::filesystem::is_regular_file(candidate, ec) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return true;
      }
    }
    start = end + 1;
  }
  return false;
}

// With no chips at all, the general advice replaces the rest and missing is not looked at.
// Otherwise each known kind in missing adds its lines in the fixed order below, and unknown names
// add nothing.
std::vector<std::string> linux_sensor_advice(const std::vector<std::string>& missing,
                                             std::size_t chip_count, bool detector_installed) {
  if (chip_count == 0 && detector_installed) {
    return {"  No sensor chips were found, though lm-sensors is installed: run",
            "  'sudo sensors-detect' and load the kernel modules it suggests."};
  }
  if (chip_count == 0) {
    return {"  No sensor chips were found. Install the lm-sensors package, run",
            "  'sudo sensors-detect' and load the kernel modules it suggests."};
  }
  std::vector<std::string> lines;
  const auto has = [&](std::string_view name) {
    return std::find(missing.begin(), missing.end(), name) != missing.end();
  };
  if (has("CPU")) {
    lines.emplace_back("  CPU: load the temperature driver of the processor (coretemp for");
    lines.emplace_back("  Intel, k10temp for AMD); 'sudo sensors-detect' tells which one.");
  }
  if (has("GPU")) {
    lines.emplace_back("  GPU: amdgpu and nouveau report through hwmon; the NVIDIA driver");
    lines.emplace_back("  reports through its NVML library (libnvidia-ml.so.1).");
  }
  if (has("motherboard")) {
    lines.emplace_back("  motherboard: run 'sudo sensors-detect' to find the Super I/O driver");
    lines.emplace_back("  (nct6775, it87, ...); some boards also need acpi_enforce_resources=lax.");
  }
  if (has("disk")) {
    lines.emplace_back("  disk: NVMe drives report through the nvme driver; for SATA drives");
    lines.emplace_back("  load the drivetemp module ('sudo modprobe drivetemp').");
  }
  return lines;
}

}  // namespace pelorin::platform::linux_sensors
