#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pelorin::platform {

class SensorError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One sensor of a hardware item. Its value is the one read by the item's last update().
class Sensor {
 public:
  virtual ~Sensor() = default;
  virtual std::string type_name() const = 0;  // "Temperature", "Load", ...
  virtual std::string name() const = 0;       // "Package id 0", "Tctl", "GPU Core", ...
  virtual std::optional<double> value() const = 0;
};

// A chip or device that holds sensors; type names follow "Cpu", "GpuAmd", "SuperIO",
// "Storage", "Motherboard", ...
class HardwareItem {
 public:
  virtual ~HardwareItem() = default;
  virtual std::string type_name() const = 0;
  virtual std::string name() const = 0;
  // Re-reads the values of this item's sensors; throws SensorError on failure.
  virtual void update() = 0;
  virtual std::vector<std::shared_ptr<HardwareItem>> sub_hardware() const = 0;
  virtual std::vector<std::shared_ptr<Sensor>> sensors() const = 0;
};

// The opened sensor library.
class SensorComputer {
 public:
  virtual ~SensorComputer() = default;
  virtual std::string library_name() const = 0;  // for messages, e.g. "lm-sensors"
  virtual void open() = 0;                       // throws SensorError
  virtual void close() = 0;
  virtual std::vector<std::shared_ptr<HardwareItem>> hardware() const = 0;
  // Indented advice lines for temperatures that no sensor could read ("CPU", "GPU",
  // "motherboard", "disk").
  virtual std::vector<std::string> advice(const std::vector<std::string>& missing) const = 0;
  // The library's short name in the trace of the sensor cache ("LHM"); empty for a generic one.
  virtual std::string trace_name() const { return {}; }
  // The standard sensors to read when open() failed, not yet opened; null when there are none.
  virtual std::unique_ptr<SensorComputer> fallback() const { return nullptr; }
};

// The platform's sensor library, not yet opened; null when the platform has none.
std::unique_ptr<SensorComputer> make_sensor_computer();

}  // namespace pelorin::platform
