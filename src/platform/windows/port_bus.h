#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin::platform::windows {

// Whether one device id (an instance id such as "USB\VID_1A86&PID_7523\5&2A3F&0&2", or a
// hardware id) names a USB device: true for the USB enumerator and for USB-serial drivers that
// enumerate their own bus with the vendor and product ids ("FTDIBUS\VID_0403+PID_6001+..."),
// false for the buses a built-in or non-USB port sits on (ACPI, PCI, ISA, Bluetooth, software
// roots), absent when the id does not tell.
std::optional<bool> usb_from_device_id(std::string_view id);

// The first answer along a device's ids: its own instance id, its hardware ids, then the
// instance ids of its parents, nearest first. Absent when none tells.
std::optional<bool> usb_from_device_ids(const std::vector<std::string>& ids);

}  // namespace pelorin::platform::windows
