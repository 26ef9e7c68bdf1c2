// Serial port listing through libudev: every tty device with a parent device (so no virtual
// consoles), with the USB properties that the udev database holds for it.
#include <libudev.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/linux/udev_port_descriptor.h"
#include "platform/linux/virtual_board_ports.h"
#include "platform/serial_port.h"

namespace pelorin::platform {
namespace {

struct UdevDeleter {
  void operator()(udev* handle) const { udev_unref(handle); }
  void operator()(udev_enumerate* handle) const { udev_enumerate_unref(handle); }
  void operator()(udev_device* handle) const { udev_device_unref(handle); }
};

template <typename T>
using UdevPtr = std::unique_ptr<T, UdevDeleter>;

std::optional<std::string> text(const char* value) {
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

std::optional<std::string> parent_driver(udev_device* device) {
  // Parents are owned by the child; they are not unreferenced here.
  for (udev_device* parent = udev_device_get_parent(device); parent != nullptr;
       parent = udev_device_get_parent(parent)) {
    // The serial core's own "ctrl" and "port" devices say nothing about the hardware.
    const char* driver = udev_device_get_driver(parent);
    if (driver != nullptr && std::string_view(driver) != "port" &&
        std::string_view(driver) != "ctrl") {
      return std::string(driver);
    }
  }
  return std::nullopt;
}

bool has_usb_parent(udev_device* device) {
  for (udev_device* parent = udev_device_get_parent(device); parent != nullptr;
       parent = udev_device_get_parent(parent)) {
    const char* subsystem = udev_device_get_subsystem(parent);
    if (subsystem != nullptr && std::string_view(subsystem) == "usb") {
      return true;
    }
  }
  return false;
}

UdevTtyRecord read_record(udev_device* device) {
  UdevTtyRecord record;
  record.sys_name = text(udev_device_get_sysname(device)).value_or("");
  record.dev_node = text(udev_device_get_devnode(device)).value_or("");
  const std::string sys_path = text(udev_device_get_syspath(device)).value_or("");
  record.is_virtual = sys_path.find("/devices/virtual/") != std::string::npos ||
                      udev_device_get_parent(device) == nullptr;
  for (udev_list_entry* entry = udev_device_get_properties_list_entry(device); entry != nullptr;
       entry = udev_list_entry_get_next(entry)) {
    const char* value = udev_list_entry_get_value(entry);
    record.properties[udev_list_entry_get_name(entry)] = value == nullptr ? "" : value;
  }
  record.driver = parent_driver(device);
  record.usb_parent = has_usb_parent(device);
  record.uart_type = text(udev_device_get_sysattr_value(device, "type"));
  return record;
}

class UdevPortEnumerator : public PortEnumerator {
 public:
  std::vector<PortInfo> list_ports() override {
    UdevPtr<udev> context(udev_new());
    if (!context) {
      throw SerialError("Cannot list serial ports: libudev is not usable");
    }
    UdevPtr<udev_enumerate> enumeration(udev_enumerate_new(context.get()));
    if (!enumeration || udev_enumerate_add_match_subsystem(enumeration.get(), "tty") < 0 ||
        udev_enumerate_scan_devices(enumeration.get()) < 0) {
      throw SerialError("Cannot list serial ports: the udev scan of tty devices failed");
    }
    std::vector<PortInfo> ports;
    for (udev_list_entry* entry = udev_enumerate_get_list_entry(enumeration.get());
         entry != nullptr; entry = udev_list_entry_get_next(entry)) {
      const char* sys_path = udev_list_entry_get_name(entry);
      // Most tty devices are virtual consoles and terminals; skipping them by path spares a
      // database read each, which the tray's menu pays for on every opening.
      if (std::string_view(sys_path).find("/devices/virtual/") != std::string_view::npos) {
        continue;
      }
      UdevPtr<udev_device> device(udev_device_new_from_syspath(context.get(), sys_path));
      if (!device) {
        continue;  // gone between the scan and now
      }
      UdevTtyRecord record = read_record(device.get());
      if (is_serial_port(record)) {
        ports.push_back(port_info_from_udev(record));
      }
    }
    // Pseudo-terminals are not udev devices: the virtual boards come from where they publish.
    if (const auto folder = virtual_board_folder()) {
      const std::vector<PortInfo> boards = list_virtual_boards(*folder);
      ports.insert(ports.end(), boards.begin(), boards.end());
    }
    return ports;
  }
};

}  // namespace

std::unique_ptr<PortEnumerator> make_port_enumerator() {
  return std::make_unique<UdevPortEnumerator>();
}

}  // namespace pelorin::platform
