// The ACPI thermal zones through the performance counters: no elevation needed, often one zone,
// in Kelvin. Used when the hardware-monitor program publishes nothing.
#include <pdh.h>
#include <pdhmsg.h>
#include <windows.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "platform/wide_text.h"
#include "platform/windows/sensor_advice.h"
#include "platform/windows/wmi_client.h"
#include "platform/windows/wmi_sensors.h"

namespace pelorin::platform::windows {
namespace {

// The English path, so that a localised system finds the counter too.
constexpr const wchar_t* THERMAL_ZONE_COUNTER = L"\\Thermal Zone Information(*)\\Temperature";
constexpr double KELVIN_AT_ZERO_CELSIUS = 273.15;

// One zone's latest reading in degrees Celsius, absent until a valid one has been set.
class ZoneSensor : public Sensor {
 public:
  explicit ZoneSensor(std::string name) : _name(std::move(name)) {}
  std::string type_name() const override { return "Temperature"; }
  std::string name() const override { return _name; }
  std::optional<double> value() const override { return _value; }
  void set(std::optional<double> value) { _value = value; }

 private:
  std::string _name;
  std::optional<double> _value;
};

// Borrows the query and counter from ThermalZoneComputer and never closes them. Callers may hold
// this object longer than the query lives, so update() refuses to run once close() has cleared the
// handle.
class ThermalZones : public HardwareItem {
 public:
  ThermalZones(PDH_HQUERY query, PDH_HCOUNTER counter) : _query(query), _counter(counter) {}
  std::string type_name() const override { return "Motherboard"; }
  std::string name() const override { return "ACPI thermal zones"; }
  std::vector<std::shared_ptr<HardwareItem>> sub_hardware() const override { return {}; }
  std::vector<std::shared_ptr<Sensor>> sensors() const override {
    return {_sensors.begin(), _sensors.end()};
  }

  void update() override {
    if (_query == nullptr) {
      throw SensorError("the thermal zones are closed");
    }
    PDH_STATUS status = PdhCollectQueryData(_query);
    if (status != ERROR_SUCCESS) {
      throw SensorError("cannot read the thermal zones (" + status_code_text(status) + ")");
    }
    DWORD size = 0;
    DWORD count = 0;
    // Called without a buffer, this only reports the size needed and answers PDH_MORE_DATA; the
    // second call fills the buffer. The instance names point into the same buffer, so it must live
    // until the loop below is done.
    status = PdhGetFormattedCounterArrayW(_counter, PDH_FMT_DOUBLE, &size, &count, nullptr);
    std::vector<unsigned char> buffer;
    if (status == static_cast<PDH_STATUS>(PDH_MORE_DATA)) {
      buffer.resize(size);
      status = PdhGetFormattedCounterArrayW(
          _counter, PDH_FMT_DOUBLE, &size, &count,
          reinterpret_cast<PDH_FMT_COUNTERVALUE_ITEM_W*>(buffer.data()));
    }
    if (status != ERROR_SUCCESS) {
      throw SensorError("cannot read the thermal zones (" + status_code_text(status) + ")");
    }
    // Clearing first makes a zone that is missing or invalid this time read as absent instead of
    // keeping an old value. The sensor objects stay, so pointers handed out earlier see the new
    // readings. A failure above throws before this and leaves the former values.
    for (const auto& sensor : _sensors) {
      sensor->set(std::nullopt);
    }
    const auto* items = reinterpret_cast<const PDH_FMT_COUNTERVALUE_ITEM_W*>(buffer.data());
    for (DWORD i = 0; i < count; ++i) {
      const std::string name = narrow(items[i].szName ? items[i].szName : L"");
      // Zones are matched by name, so instances with the same name share one sensor and the last
      // valid reading stands.
      auto it = std::find_if(_sensors.begin(), _sensors.end(),
                             [&](const auto& sensor) { return sensor->name() == name; });
      if (it == _sensors.end()) {
        _sensors.push_back(std::make_shared<ZoneSensor>(name));
        it = std::prev(_sensors.end());
      }
      const auto& value = items[i].FmtValue;
      // The array call can succeed while single instances carry no data, so each item's own status
      // counts.
      const bool valid =
          value.CStatus == PDH_CSTATUS_VALID_DATA || value.CStatus == PDH_CSTATUS_NEW_DATA;
      // Zero or less in Kelvin is no real temperature and leaves the sensor absent; 300.15 becomes
      // 27 degrees.
      if (valid && value.doubleValue > 0.0) {
        (*it)->set(value.doubleValue - KELVIN_AT_ZERO_CELSIUS);
      }
    }
  }

  void close() { _query = nullptr; }

 private:
  PDH_HQUERY _query;
  PDH_HCOUNTER _counter;
  std::vector<std::shared_ptr<ZoneSensor>> _sensors;
};

// Owns the query and shares its zones with callers. open() must succeed before hardware() has
// anything to list.
class ThermalZoneComputer : public SensorComputer {
 public:
  ~ThermalZoneComputer() override { close(); }
  std::string library_name() const override { return "ACPI thermal zones"; }

  void open() override {
    // Opening again first releases the previous query and detaches the zones built on it.
    close();
    PDH_STATUS status = PdhOpenQueryW(nullptr, 0, &_query);
    if (status != ERROR_SUCCESS) {
      _query = nullptr;
      throw SensorError("no performance counters (" + status_code_text(status) + ")");
    }
    PDH_HCOUNTER counter = nullptr;
    status = PdhAddEnglishCounterW(_query, THERMAL_ZONE_COUNTER, 0, &counter);
    if (status != ERROR_SUCCESS) {
      // Reading on without the counter is what must not happen: Wine aborts in the array call.
      close();
      throw SensorError("no thermal zone counter (" + status_code_text(status) + ")");
    }
    auto zones = std::make_shared<ThermalZones>(_query, counter);
    try {
      // A trial read, so that open() fails here instead of offering zones that cannot be read.
      // Until it has passed and found a sensor, _zones is not replaced.
      zones->update();
    } catch (const SensorError&) {
      close();
      throw;
    }
    if (zones->sensors().empty()) {
      close();
      throw SensorError("no ACPI thermal zone");
    }
    _zones = zones;
  }

  void close() override {
    // The zones lose their handle before the query is closed, since a caller may still hold them
    // from hardware(); their update() then throws instead of using a closed query.
    if (_zones) {
      _zones->close();
    }
    if (_query != nullptr) {
      PdhCloseQuery(_query);
      _query = nullptr;
    }
  }

  std::vector<std::shared_ptr<HardwareItem>> hardware() const override {
    if (!_zones) {
      return {};
    }
    return {_zones};
  }

  std::vector<std::string> advice(const std::vector<std::string>& missing) const override {
    return windows_sensor_advice(missing, false);
  }

 private:
  PDH_HQUERY _query = nullptr;
  std::shared_ptr<ThermalZones> _zones;
};

}  // namespace

// Nothing is opened yet; the caller has to call open(), which throws SensorError when the system
// has no usable zone.
std::unique_ptr<SensorComputer> make_thermal_zone_computer() {
  return std::make_unique<ThermalZoneComputer>();
}

}  // namespace pelorin::platform::windows
