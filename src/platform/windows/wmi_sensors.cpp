/*
 * Turns the Hardware and Sensor rows of a monitoring program into HardwareItem and Sensor objects.
 * open() starts a WmiClient, connects it to the first namespace that answers, reads the hardware
 * list once and nests it. The items share that client, and each one queries its own sensors in
 * update(), so an item has no sensors until its first update. The hardware list itself changes
 * only with another open().
 */
#include "platform/windows/wmi_sensors.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/wide_text.h"
#include "platform/windows/sensor_advice.h"
#include "platform/windows/wmi_client.h"

namespace pelorin::platform::windows {
namespace {

// Tried in this order by open(); the first that connects is used.
constexpr const wchar_t* NAMESPACES[] = {L"root\\LibreHardwareMonitor",
                                         L"root\\OpenHardwareMonitor"};

// A missing property and one without text both give an empty string, so callers cannot tell them
// apart.
std::string text_of(const WmiRow& row, const char* property) {
  const auto it = row.find(property);
  return it != row.end() && it->second.text ? *it->second.text : std::string();
}

// Identifier, type and name are fixed at construction; only the value changes, through set().
class WmiSensor : public Sensor {
 public:
  WmiSensor(std::string identifier, std::string type, std::string name)
      : _identifier(std::move(identifier)), _type(std::move(type)), _name(std::move(name)) {}
  std::string type_name() const override { return _type; }
  std::string name() const override { return _name; }
  std::optional<double> value() const override { return _value; }
  const std::string& identifier() const { return _identifier; }
  void set(std::optional<double> value) { _value = value; }

 private:
  std::string _identifier;
  std::string _type;
  std::string _name;
  std::optional<double> _value;
};

class WmiHardware : public HardwareItem {
 public:
  WmiHardware(std::shared_ptr<WmiClient> client, std::string identifier, std::string type,
              std::string name)
      : _client(std::move(client)),
        _identifier(std::move(identifier)),
        _type(std::move(type)),
        _name(std::move(name)) {}
  std::string type_name() const override { return _type; }
  std::string name() const override { return _name; }
  const std::string& identifier() const { return _identifier; }
  void add_sub(std::shared_ptr<HardwareItem> sub) { _subs.push_back(std::move(sub)); }
  std::vector<std::shared_ptr<HardwareItem>> sub_hardware() const override { return _subs; }
  // The vector is new but the sensors are shared, so a caller that keeps them sees the values of
  // later updates.
  std::vector<std::shared_ptr<Sensor>> sensors() const override {
    return {_sensors.begin(), _sensors.end()};
  }

  // One query for this item's sensors; a sensor the program no longer lists has no value.
  void update() override {
    // Runs before anything is changed: if the query throws, the previous values stay as they were.
    const auto rows =
        _client->query(L"SELECT Identifier, Name, SensorType, Value FROM Sensor WHERE Parent = " +
                           wql_literal(widen(_identifier)),
                       {"Identifier", "Name", "SensorType", "Value"});
    // Cleared but not removed, so pointers handed out earlier stay current and a sensor that comes
    // back reuses its object.
    for (const auto& sensor : _sensors) {
      sensor->set(std::nullopt);
    }
    for (const auto& row : rows) {
      const std::string id = text_of(row, "Identifier");
      // Matched by Identifier alone. Type and name are taken when a sensor is first seen and are
      // not refreshed afterwards.
      auto it = std::find_if(_sensors.begin(), _sensors.end(),
                             [&](const auto& sensor) { return sensor->identifier() == id; });
      if (it == _sensors.end()) {
        _sensors.push_back(
            std::make_shared<WmiSensor>(id, text_of(row, "SensorType"), text_of(row, "Name")));
        it = std::prev(_sensors.end());
      }
      // A reading of 42.5 is stored; a missing Value, one that is not a number, or 0 leaves the
      // sensor without the value cleared above.
      const auto value = row.find("Value");
      // The program publishes a reading it does not have as 0.
      if (value != row.end() && value->second.number && *value->second.number != 0.0) {
        (*it)->set(value->second.number);
      }
    }
  }

 private:
  // Shared, so the client lives as long as an item that a caller still holds.
  std::shared_ptr<WmiClient> _client;
  std::string _identifier;
  std::string _type;
  std::string _name;
  std::vector<std::shared_ptr<HardwareItem>> _subs;
  std::vector<std::shared_ptr<WmiSensor>> _sensors;
};

class WmiSensorComputer : public SensorComputer {
 public:
  explicit WmiSensorComputer(std::chrono::milliseconds timeout) : _timeout(timeout) {}
  std::string library_name() const override { return "LibreHardwareMonitor"; }
  std::string trace_name() const override { return "LHM"; }

  void open() override {
    _client = std::make_shared<WmiClient>(_timeout);
    // The first namespace's error is the one reported, since a failure of the second would hide
    // why the preferred one was refused.
    std::string first_failure;
    bool connected = false;
    for (const wchar_t* name_space : NAMESPACES) {
      try {
        _client->connect(name_space);
        connected = true;
        break;
      } catch (const SensorError& error) {
        if (first_failure.empty()) {
          first_failure = error.what();
        }
      }
    }
    if (!connected) {
      throw SensorError(first_failure + "; is the LibreHardwareMonitor program running?");
    }
    _items = nest(_client->query(L"SELECT Identifier, Name, HardwareType, Parent FROM Hardware",
                                 {"Identifier", "Name", "HardwareType", "Parent"}));
    // Set only once the hardware query has succeeded too; advice() passes it on.
    _open = true;
  }

  // Items already handed out keep the closed client, so their update() throws SensorError from
  // then on.
  void close() override {
    if (_client) {
      _client->close();
    }
  }

  std::vector<std::shared_ptr<HardwareItem>> hardware() const override { return _items; }

  std::vector<std::string> advice(const std::vector<std::string>& missing) const override {
    return windows_sensor_advice(missing, _open);
  }

  std::unique_ptr<SensorComputer> fallback() const override { return make_thermal_zone_computer(); }

 private:
  // Items whose Parent names another listed item become its sub-hardware, in row order.
  std::vector<std::shared_ptr<HardwareItem>> nest(const std::vector<WmiRow>& rows) const {
    // Two passes, because a child's row may come before its parent's: the first creates and
    // indexes the items, the second links them.
    std::vector<std::pair<std::shared_ptr<WmiHardware>, std::string>> all;
    std::map<std::string, std::shared_ptr<WmiHardware>> by_id;
    for (const auto& row : rows) {
      auto item = std::make_shared<WmiHardware>(_client, text_of(row, "Identifier"),
                                                text_of(row, "HardwareType"), text_of(row, "Name"));
      // With a repeated Identifier, emplace keeps the first item as the one that children attach
      // to.
      by_id.emplace(item->identifier(), item);
      all.emplace_back(item, text_of(row, "Parent"));
    }
    std::vector<std::shared_ptr<HardwareItem>> top;
    for (const auto& [item, parent] : all) {
      const auto it = by_id.find(parent);
      // For example, a row with Parent "/a" goes under the item "/a" if that is listed, and to the
      // top level if it is not or if Parent is empty. An item naming itself also goes to the top:
      // otherwise it would own itself through a shared_ptr and never be listed.
      if (!parent.empty() && it != by_id.end() && it->second != item) {
        it->second->add_sub(item);
      } else {
        top.push_back(item);
      }
    }
    return top;
  }

  std::chrono::milliseconds _timeout;
  std::shared_ptr<WmiClient> _client;
  std::vector<std::shared_ptr<HardwareItem>> _items;
  bool _open = false;
};

}  // namespace

// Only stores the time-out; the thread and the connection are made in open().
std::unique_ptr<SensorComputer> make_wmi_sensor_computer(std::chrono::milliseconds timeout) {
  return std::make_unique<WmiSensorComputer>(timeout);
}

}  // namespace pelorin::platform::windows

namespace pelorin::platform {

// Takes the default time-out, WMI_TIMEOUT.
std::unique_ptr<SensorComputer> make_sensor_computer() {
  return windows::make_wmi_sensor_computer();
}

}  // namespace pelorin::platform
