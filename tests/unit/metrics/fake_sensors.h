/*
 * An in-memory sensor tree for tests: a computer hands out items, an item hands out sensors, and
 * each failure is raised as platform::SensorError. Tests keep shared pointers to the items and
 * sensors, so they can change readings and failure flags after a monitor has taken the computer.
 * Only the counters are atomic. Values, flags and lists are plain members, so a test with a second
 * thread must change them while that thread is not polling.
 */
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/hardware_sensors.h"

namespace pelorin::testing {

class FakeSensor : public platform::Sensor {
 public:
  FakeSensor(std::string type, std::string name, std::optional<double> value = std::nullopt)
      : _type(std::move(type)), _name(std::move(name)), _value(value) {}
  std::string type_name() const override { return _type; }
  std::string name() const override { return _name; }
  // The stored reading survives while throws is set, so clearing the flag brings it back.
  std::optional<double> value() const override {
    if (throws) {
      throw platform::SensorError("sensor read failed");
    }
    return _value;
  }
  void set(std::optional<double> value) { _value = value; }
  bool throws = false;

 private:
  std::string _type;
  std::string _name;
  std::optional<double> _value;
};

class FakeItem : public platform::HardwareItem {
 public:
  FakeItem(std::string type, std::string name) : _type(std::move(type)), _name(std::move(name)) {}
  std::string type_name() const override { return _type; }
  std::string name() const override { return _name; }
  void update() override {
    // Counted before the failure check, so failed attempts count too. Readings do not depend on
    // update(): a value given to a sensor can be read at once.
    ++updates;
    if (fail_update) {
      throw platform::SensorError("update failed");
    }
  }
  std::vector<std::shared_ptr<platform::HardwareItem>> sub_hardware() const override {
    return subs;
  }
  std::vector<std::shared_ptr<platform::Sensor>> sensors() const override {
    return {sensor_list.begin(), sensor_list.end()};
  }
  // Hands back the stored sensor itself, so the caller can change it later.
  std::shared_ptr<FakeSensor> add(std::string type, std::string name,
                                  std::optional<double> value = std::nullopt) {
    sensor_list.push_back(std::make_shared<FakeSensor>(std::move(type), std::move(name), value));
    return sensor_list.back();
  }

  std::vector<std::shared_ptr<FakeSensor>> sensor_list;
  std::vector<std::shared_ptr<platform::HardwareItem>> subs;
  std::atomic<int> updates{0};
  bool fail_update = false;

 private:
  std::string _type;
  std::string _name;
};

class FakeComputer : public platform::SensorComputer {
 public:
  explicit FakeComputer(std::vector<std::shared_ptr<platform::HardwareItem>> tree = {})
      : items(std::move(tree)) {}
  std::string library_name() const override { return "fake-sensors"; }
  void open() override {
    if (fail_open) {
      throw platform::SensorError("no driver");
    }
  }
  // Counts every call without guarding against repeats, so a double close shows up as 2.
  void close() override { ++*closes; }
  std::vector<std::shared_ptr<platform::HardwareItem>> hardware() const override {
    ++*hardware_calls;
    return items;
  }
  std::vector<std::string> advice(const std::vector<std::string>& missing) const override {
    std::vector<std::string> out;
    out.reserve(missing.size());
    for (const auto& name : missing) {
      out.push_back("  advice for " + name);
    }
    return out;
  }

  std::string trace_name() const override { return short_name; }
  std::unique_ptr<platform::SensorComputer> fallback() const override {
    // An empty but present tree still gives a fallback computer; only an unset one gives null.
    if (!standard_sensors) {
      return nullptr;
    }
    auto standard = std::make_unique<FakeComputer>(*standard_sensors);
    // Sharing the counter lets a test see closes of a computer it has no pointer to.
    standard->closes = standard_closes;
    standard->fail_open = standard_fails;
    return standard;
  }

  std::vector<std::shared_ptr<platform::HardwareItem>> items;
  bool fail_open = false;
  std::string short_name;
  // The tree of the fallback's computer, when it has one; its closes are counted here.
  std::optional<std::vector<std::shared_ptr<platform::HardwareItem>>> standard_sensors;
  std::shared_ptr<std::atomic<int>> standard_closes = std::make_shared<std::atomic<int>>(0);
  bool standard_fails = false;
  // Held by shared pointer so that a test can copy it before moving the computer away and still
  // read it after the computer is destroyed.
  std::shared_ptr<std::atomic<int>> closes = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> hardware_calls = std::make_shared<std::atomic<int>>(0);
};

}  // namespace pelorin::testing
