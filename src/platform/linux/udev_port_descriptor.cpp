/*
 * Turns the recorded udev properties of one tty into a port descriptor and judges whether the tty
 * is a serial port. It works on the record alone and asks udev nothing. The texts are built on one
 * lookup that takes the first non-empty property from a list of keys, with a decoding step on top
 * for product and vendor names. Filtering and describing are separate: port_info_from_udev does
 * not call is_serial_port, so the caller filters first.
 */
#include "platform/linux/udev_port_descriptor.h"

#include <algorithm>

#include "common/text.h"

namespace pelorin::platform {
namespace {

// The order of the keys is the order of preference. An empty value counts as missing, so a later
// key can still supply the text.
std::optional<std::string> property(const UdevTtyRecord& record,
                                    std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = record.properties.find(key);
    if (it != record.properties.end() && !it->second.empty()) {
      return it->second;
    }
  }
  return std::nullopt;
}

// The encoded properties are preferred because they keep the original characters as escapes. The
// plain ones have underscores in place of blanks, which are turned back; a genuine underscore
// cannot be told apart and becomes a blank too.
std::optional<std::string> decoded(const UdevTtyRecord& record,
                                   std::initializer_list<const char*> encoded_keys,
                                   std::initializer_list<const char*> plain_keys) {
  if (auto text = property(record, encoded_keys)) {
    return decode_udev_escapes(*text);
  }
  if (auto text = property(record, plain_keys)) {
    std::string plain = *text;
    std::replace(plain.begin(), plain.end(), '_', ' ');
    return plain;
  }
  return std::nullopt;
}

// Takes either letter case; -1 marks a character that is not a hex digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  c = to_lower_ascii(c);
  return (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
}

// The udev database says so; without it (no udevd, as in many containers) the device tree does.
bool is_usb(const UdevTtyRecord& record) {
  auto bus = property(record, {"ID_BUS"});
  return (bus && *bus == "usb") || property(record, {"ID_USB_VENDOR_ID", "ID_VENDOR_ID"}) ||
         record.usb_parent;
}

// Never absent, since the kernel name is the last resort. A product "USB Serial" with the database
// name "CH340 serial converter" gives "USB Serial (CH340 serial converter)"; names that differ
// only in case are not repeated.
std::optional<std::string> description(const UdevTtyRecord& record) {
  auto product =
      decoded(record, {"ID_USB_MODEL_ENC", "ID_MODEL_ENC"}, {"ID_USB_MODEL", "ID_MODEL"});
  auto model_id = property(record, {"ID_USB_MODEL_ID", "ID_MODEL_ID"});
  // Without a product string udev falls back to the bare product id; that says nothing.
  if (product && model_id && equals_ci(*product, *model_id)) {
    // A product "7523" with the model id "7523" is dropped here, so the database name or the
    // kernel name is used instead.
    product.reset();
  }
  auto database = property(record, {"ID_MODEL_FROM_DATABASE"});
  if (product && database && !equals_ci(*product, *database)) {
    return *product + " (" + *database + ")";
  }
  if (product) {
    return product;
  }
  if (database) {
    return database;
  }
  return record.sys_name;
}

// Unlike the description this may be absent: a vendor that only repeats its id gives way to the
// database name, and there is no further fallback.
std::optional<std::string> manufacturer(const UdevTtyRecord& record) {
  const auto vendor_id = property(record, {"ID_USB_VENDOR_ID", "ID_VENDOR_ID"});
  // A vendor "name" that is only the id again says nothing.
  if (auto vendor =
          decoded(record, {"ID_USB_VENDOR_ENC", "ID_VENDOR_ENC"}, {"ID_USB_VENDOR", "ID_VENDOR"});
      vendor && !(vendor_id && equals_ci(*vendor, *vendor_id))) {
    return vendor;
  }
  return property(record, {"ID_VENDOR_FROM_DATABASE"});
}

// Parts are added in a fixed order, and a part with no value is left out together with its blank.
std::optional<std::string> hardware_id(const UdevTtyRecord& record) {
  std::string hwid;
  auto append = [&hwid](const std::string& part) { hwid += (hwid.empty() ? "" : " ") + part; };
  if (is_usb(record)) {
    auto vid = property(record, {"ID_USB_VENDOR_ID", "ID_VENDOR_ID"});
    auto pid = property(record, {"ID_USB_MODEL_ID", "ID_MODEL_ID"});
    if (vid || pid) {
      // One known id is enough; the other is shown as 0000. A vendor id "1a86" alone gives "USB
      // VID:PID=1A86:0000".
      append("USB VID:PID=" + to_upper_ascii(vid.value_or("0000")) + ":" +
             to_upper_ascii(pid.value_or("0000")));
    } else {
      append("USB");
    }
    if (auto serial = property(record, {"ID_USB_SERIAL_SHORT", "ID_SERIAL_SHORT"})) {
      append("SER=" + *serial);
    }
  }
  if (auto location = property(record, {"ID_PATH"})) {
    append("LOCATION=" + *location);
  }
  auto driver = property(record, {"ID_USB_DRIVER"});
  // The driver of a parent device is used only when the udev database names none.
  if (!driver && record.driver && !record.driver->empty()) {
    driver = record.driver;
  }
  if (driver) {
    append("DRIVER=" + *driver);
  }
  if (hwid.empty()) {
    return std::nullopt;
  }
  return hwid;
}

}  // namespace

// "USB2.0\x20Serial" becomes "USB2.0 Serial". An escape that is cut short or has a wrong digit is
// copied as it stands.
std::string decode_udev_escapes(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      int high = hex_value(text[i + 2]);
      int low = hex_value(text[i + 3]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        // Together with the loop's own step this passes all four characters of the escape.
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  // Product strings are often padded with blanks.
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) {
    out.pop_back();
  }
  return out;
}

bool is_serial_port(const UdevTtyRecord& record) {
  if (record.is_virtual || record.dev_node.empty()) {
    return false;
  }
  // Only a reported type "0" refuses the port; a device without that attribute, as the type is
  // optional, passes.
  if (record.uart_type && *record.uart_type == "0") {
    return false;
  }
  return true;
}

PortInfo port_info_from_udev(const UdevTtyRecord& record) {
  PortInfo info;
  info.device = record.dev_node;
  info.description = description(record);
  info.manufacturer = manufacturer(record);
  info.hwid = hardware_id(record);
  info.usb = is_usb(record);
  return info;
}

}  // namespace pelorin::platform
