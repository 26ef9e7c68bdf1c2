#include "platform/windows/port_bus.h"

#include <array>
#include <cctype>

namespace pelorin::platform::windows {
namespace {

std::string upper(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return result;
}

bool starts_with(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Enumerators of buses that are not USB: a port below one of them is never the board.
constexpr std::array NOT_USB_PREFIXES{
    std::string_view("ACPI\\"),     std::string_view("PCI\\"),  std::string_view("ISAPNP\\"),
    std::string_view("*PNP"),       std::string_view("PNP"),    std::string_view("BTHENUM\\"),
    std::string_view("BTHMODEM\\"), std::string_view("ROOT\\"), std::string_view("SW\\"),
};

}  // namespace

std::optional<bool> usb_from_device_id(std::string_view id) {
  const std::string text = upper(id);
  if (starts_with(text, "USB\\") || starts_with(text, "USBSTOR\\")) {
    return true;
  }
  // Vendor bus drivers (FTDI's FTDIBUS, and the like) keep the USB ids in their own ids.
  if (text.find("VID_") != std::string::npos && text.find("PID_") != std::string::npos) {
    return true;
  }
  for (std::string_view prefix : NOT_USB_PREFIXES) {
    if (starts_with(text, prefix)) {
      return false;
    }
  }
  return std::nullopt;
}

std::optional<bool> usb_from_device_ids(const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    if (auto usb = usb_from_device_id(id)) {
      return usb;
    }
  }
  return std::nullopt;
}

}  // namespace pelorin::platform::windows
