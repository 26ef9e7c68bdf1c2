#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/serial_port.h"

namespace pelorin::platform {

// What udev tells about one tty device, read apart from turning it into a port descriptor so
// that the assembly can be tested on recorded property sets.
struct UdevTtyRecord {
  std::string sys_name;  // ttyUSB0
  std::string dev_node;  // /dev/ttyUSB0
  std::map<std::string, std::string> properties;
  std::optional<std::string> driver;     // kernel driver of the parent device
  std::optional<std::string> uart_type;  // sysfs "type" of a serial-core port; "0" = no UART
  bool is_virtual = false;               // under /sys/devices/virtual (consoles, ptmx)
  bool usb_parent = false;               // a parent device is on the usb subsystem
};

// Whether the record is a serial port a board could sit on: not a virtual console, and for
// serial-core ports only with a real UART behind them.
bool is_serial_port(const UdevTtyRecord& record);

// The port descriptor: description (the product, with the database model name when it differs),
// manufacturer, and a hardware id such as
// "USB VID:PID=1A86:7523 SER=5 LOCATION=pci-0000:00:14.0-usb-0:2:1.0 DRIVER=ch341", and whether
// the port is on USB.
PortInfo port_info_from_udev(const UdevTtyRecord& record);

// Undoes udev's \xNN escapes in *_ENC properties.
std::string decode_udev_escapes(const std::string& text);

}  // namespace pelorin::platform
