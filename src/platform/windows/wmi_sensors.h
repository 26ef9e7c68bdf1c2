#pragma once

#include <chrono>
#include <memory>

#include "platform/hardware_sensors.h"

namespace pelorin::platform::windows {

// Bound on every WMI call (a connection, one query with all its rows).
inline constexpr std::chrono::milliseconds WMI_TIMEOUT{2000};

// LibreHardwareMonitor's readings as its program publishes them in WMI while it runs
// (root\LibreHardwareMonitor, else root\OpenHardwareMonitor): Hardware rows nested by Parent,
// each item's Sensor rows read again at each update. Falls back to the ACPI thermal zones.
std::unique_ptr<SensorComputer> make_wmi_sensor_computer(
    std::chrono::milliseconds timeout = WMI_TIMEOUT);

// The ACPI thermal zones through PDH, as one motherboard item.
std::unique_ptr<SensorComputer> make_thermal_zone_computer();

}  // namespace pelorin::platform::windows
