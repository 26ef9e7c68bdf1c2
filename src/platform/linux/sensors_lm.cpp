/*
 * Reads chip temperatures through libsensors and NVIDIA GPU figures through NVML, and offers both
 * as one SensorComputer. open() takes the shared libsensors session, turns each detected chip into
 * a HardwareItem, then adds an item per GPU if NVML loads. The items hold callbacks that fetch
 * values later. These keep the session or NVML only weakly, so items can outlive close(), and
 * library readings come back empty once the last owner is gone.
 */
#include <dlfcn.h>
#include <sensors/error.h>
#include <sensors/sensors.h>

#include <cstdlib>
#include <mutex>

#include "platform/hardware_sensors.h"
#include "platform/linux/sensors_tree.h"

namespace pelorin::platform {
namespace {

// libsensors keeps one global chip list; init and cleanup are counted so that several
// monitors in one process share it safely.
class LibsensorsSession {
 public:
  // The static pointer is weak, so after the last owner lets go the next call runs sensors_init
  // again. The mutex covers both the check and the init, so two first callers cannot both
  // initialise.
  static std::shared_ptr<LibsensorsSession> acquire() {
    static std::mutex mutex;
    static std::weak_ptr<LibsensorsSession> current;
    std::lock_guard guard(mutex);
    if (auto existing = current.lock()) {
      return existing;
    }
    const int rc = sensors_init(nullptr);
    if (rc != 0) {
      throw SensorError(std::string("sensors_init failed: ") + sensors_strerror(rc));
    }
    // Made only after sensors_init succeeded, so the sensors_cleanup in the destructor has an init
    // to match. make_shared could not reach the private constructor.
    auto session = std::shared_ptr<LibsensorsSession>(new LibsensorsSession());
    current = session;
    return session;
  }
  ~LibsensorsSession() { sensors_cleanup(); }

  std::mutex read_mutex;  // libsensors calls are not documented as thread-safe

 private:
  LibsensorsSession() = default;
};

// NVML declared by hand: the library is loaded at run time when the NVIDIA driver has it.
class Nvml {
 public:
  using Device = void*;
  // Returns null if the library, a required symbol or the init call fails. After a failed bind or
  // init, _initialised is still false, so the destructor closes the library without calling
  // shutdown.
  static std::shared_ptr<Nvml> load() {
    void* handle = ::dlopen("libnvidia-ml.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      return nullptr;
    }
    auto nvml = std::shared_ptr<Nvml>(new Nvml(handle));
    if (!nvml->_bind() || nvml->_init() != 0) {
      return nullptr;
    }
    nvml->_initialised = true;
    return nvml;
  }
  // Shutdown must come before dlclose, because _shutdown points into the library.
  ~Nvml() {
    if (_initialised && _shutdown) {
      _shutdown();
    }
    ::dlclose(_handle);
  }
  std::vector<Device> devices() const {
    unsigned count = 0;
    std::vector<Device> out;
    if (_count(&count) != 0) {
      return out;
    }
    for (unsigned i = 0; i < count; ++i) {
      Device device = nullptr;
      if (_by_index(i, &device) == 0) {
        out.push_back(device);
      }
    }
    return out;
  }
  std::string name(Device device) const {
    char buffer[96] = {};
    if (_name && _name(device, buffer, sizeof buffer) == 0) {
      return buffer;
    }
    return "NVIDIA GPU";
  }
  std::optional<double> temperature(Device device) const {
    unsigned value = 0;
    if (_temperature && _temperature(device, 0, &value) == 0) {
      return value;
    }
    return std::nullopt;
  }
  std::optional<double> load_percent(Device device) const {
    // NVML fills this through a void pointer, so the two fields must keep the size and order that
    // the library writes.
    struct Utilization {
      unsigned gpu;
      unsigned memory;
    } value{};
    if (_utilization && _utilization(device, &value) == 0) {
      return value.gpu;
    }
    return std::nullopt;
  }

 private:
  explicit Nvml(void* handle) : _handle(handle) {}
  template <typename Fn>
  Fn _symbol(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(_handle, name));
  }
  // Only the symbols in the return expression are required. The others may stay null and are
  // tested before use, so the remaining readings still work without them.
  bool _bind() {
    _init = _symbol<int (*)()>("nvmlInit_v2");
    _shutdown = _symbol<int (*)()>("nvmlShutdown");
    _count = _symbol<int (*)(unsigned*)>("nvmlDeviceGetCount_v2");
    _by_index = _symbol<int (*)(unsigned, Device*)>("nvmlDeviceGetHandleByIndex_v2");
    _name = _symbol<int (*)(Device, char*, unsigned)>("nvmlDeviceGetName");
    _temperature = _symbol<int (*)(Device, int, unsigned*)>("nvmlDeviceGetTemperature");
    _utilization = _symbol<int (*)(Device, void*)>("nvmlDeviceGetUtilizationRates");
    return _init && _count && _by_index;
  }
  void* _handle;
  bool _initialised = false;
  int (*_init)() = nullptr;
  int (*_shutdown)() = nullptr;
  int (*_count)(unsigned*) = nullptr;
  int (*_by_index)(unsigned, Device*) = nullptr;
  int (*_name)(Device, char*, unsigned) = nullptr;
  int (*_temperature)(Device, int, unsigned*) = nullptr;
  int (*_utilization)(Device, void*) = nullptr;
};

std::string chip_name_text(const sensors_chip_name* chip) {
  char buffer[128] = {};
  if (sensors_snprintf_chip_name(buffer, sizeof buffer, chip) < 0) {
    return chip->prefix ? chip->prefix : "unknown";
  }
  return buffer;
}

// Labels and subfeature numbers grow together: labels[i] names the value read from numbers[i]. A
// feature must be skipped before either list grows.
std::shared_ptr<HardwareItem> chip_item(const std::shared_ptr<LibsensorsSession>& session,
                                        const sensors_chip_name* chip) {
  linux_sensors::ChipDescription description;
  description.prefix = chip->prefix ? chip->prefix : "";
  description.name = chip_name_text(chip);
  std::vector<int> numbers;
  int feature_nr = 0;
  while (const sensors_feature* feature = sensors_get_features(chip, &feature_nr)) {
    if (feature->type != SENSORS_FEATURE_TEMP) {
      continue;
    }
    const sensors_subfeature* input =
        sensors_get_subfeature(chip, feature, SENSORS_SUBFEATURE_TEMP_INPUT);
    if (!input) {
      continue;
    }
    // libsensors allocates the label and the caller frees it, once the description has its own
    // copy. free accepts null, which covers the fallback to the feature's raw name.
    char* label = sensors_get_label(chip, feature);
    description.labels.emplace_back(label ? label : feature->name);
    std::free(label);
    numbers.push_back(input->number);
  }
  // chip points into the libsensors list, so the reader may use it only while it has this session
  // locked. A strong pointer here would keep libsensors initialised as long as the item lives.
  std::weak_ptr<LibsensorsSession> weak = session;
  linux_sensors::ValuesReader read = [weak, chip, numbers] {
    // Sized up front, so a failed read leaves an empty slot and later values keep their places.
    std::vector<std::optional<double>> values(numbers.size());
    const auto live = weak.lock();
    if (!live) {
      return values;
    }
    // Holding the session keeps the chip list alive until this read ends.
    std::lock_guard guard(live->read_mutex);
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      double value = 0.0;
      if (sensors_get_value(chip, numbers[i], &value) == 0) {
        values[i] = value;
      }
    }
    return values;
  };
  linux_sensors::ValueReader load;
  // Types starting with Gpu get a load reader, for example amdgpu, which maps to GpuAmd. If
  // neither folder has the busy file, load stays empty and the item gets no load sensor.
  if (linux_sensors::hardware_type_for_chip(description.prefix).rfind("Gpu", 0) == 0 &&
      chip->path) {
    // New-style hwmon folders link to the device; old-style ones are the device folder.
    const std::filesystem::path path(chip->path);
    load = linux_sensors::gpu_busy_reader(path / "device");
    if (!load) {
      load = linux_sensors::gpu_busy_reader(path);
    }
  }
  return linux_sensors::make_chip_item(description, std::move(read), std::move(load));
}

class LmSensorsComputer : public SensorComputer {
 public:
  std::string library_name() const override { return "lm-sensors"; }

  void open() override {
    _session = LibsensorsSession::acquire();
    int chip_nr = 0;
    while (const sensors_chip_name* chip = sensors_get_detected_chips(nullptr, &chip_nr)) {
      _items.push_back(chip_item(_session, chip));
    }
    _nvml = Nvml::load();
    if (_nvml) {
      // Device handles are valid only while NVML is initialised, so the callbacks lock it first
      // and give no value after it is gone.
      std::weak_ptr<Nvml> weak = _nvml;
      for (auto device : _nvml->devices()) {
        _items.push_back(linux_sensors::make_gpu_item(
            "GpuNvidia", _nvml->name(device),
            [weak, device]() -> std::optional<double> {
              const auto nvml = weak.lock();
              return nvml ? nvml->temperature(device) : std::nullopt;
            },
            [weak, device]() -> std::optional<double> {
              const auto nvml = weak.lock();
              return nvml ? nvml->load_percent(device) : std::nullopt;
            }));
      }
    }
  }

  void close() override {
    // Readers hold the session only weakly; libsensors is cleaned up with the last holder.
    _session.reset();
    _nvml.reset();
  }

  std::vector<std::shared_ptr<HardwareItem>> hardware() const override { return _items; }

  // The count includes NVML GPUs, so one such GPU is enough to avoid the advice for a machine
  // without chips.
  std::vector<std::string> advice(const std::vector<std::string>& missing) const override {
    return linux_sensors::linux_sensor_advice(
        missing, _items.size(),
        linux_sensors::sensors_detect_installed(linux_sensors::sensors_detect_search_path()));
  }

 private:
  std::shared_ptr<LibsensorsSession> _session;
  std::shared_ptr<Nvml> _nvml;
  std::vector<std::shared_ptr<HardwareItem>> _items;
};

}  // namespace

std::unique_ptr<SensorComputer> make_sensor_computer() {
  return std::make_unique<LmSensorsComputer>();
}

}  // namespace pelorin::platform
