// Serial port listing: SetupAPI's Ports class with the device's friendly name, manufacturer,
// hardware id and whether it sits on USB; then the ports of the SERIALCOMM map of the registry
// that SetupAPI did not list (drivers without a Ports class entry, Wine), bus unknown.
#include <windows.h>
// windows.h first: the SetupAPI headers rely on its types.
#include <cfgmgr32.h>
#include <devguid.h>
#include <setupapi.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include "platform/serial_port.h"
#include "platform/wide_text.h"
#include "platform/windows/port_bus.h"

namespace pelorin::platform {
namespace {

struct DeviceListCloser {
  void operator()(void* list) const { SetupDiDestroyDeviceInfoList(list); }
};

// Closes the key on each way out of a scope, including the early continue in setupapi_ports().
// KeyPtr strips the pointer from HKEY because unique_ptr adds it back.
struct KeyCloser {
  void operator()(HKEY key) const { RegCloseKey(key); }
};
using KeyPtr = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

// Asks twice: the first call passes no buffer and is expected to fail, so its result is ignored
// and only size and type count. A property the device lacks leaves size at 0 and gives nullopt.
std::optional<std::string> property_text(HDEVINFO list, SP_DEVINFO_DATA& device, DWORD property) {
  DWORD type = 0;
  DWORD size = 0;
  SetupDiGetDeviceRegistryPropertyW(list, &device, property, &type, nullptr, 0, &size);
  if (size == 0 || (type != REG_SZ && type != REG_MULTI_SZ)) {
    return std::nullopt;
  }
  // size is in bytes. The extra zeroed character keeps the text terminated even if the stored data
  // is not: "COM3" with its terminator takes 10 bytes, so 6 characters are reserved and the resize
  // below trims them to 4.
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!SetupDiGetDeviceRegistryPropertyW(list, &device, property, &type,
                                         reinterpret_cast<BYTE*>(value.data()), size, nullptr)) {
    return std::nullopt;
  }
  // A multi-string's first entry is the most specific hardware id.
  value.resize(wcsnlen(value.c_str(), value.size()));
  // An empty property counts as absent, so callers never get an empty string from here.
  if (value.empty()) {
    return std::nullopt;
  }
  return windows::narrow(value);
}

// Same two-step query as property_text(), but keeps every entry of the list; a failure gives an
// empty vector.
std::vector<std::string> multi_string_property(HDEVINFO list, SP_DEVINFO_DATA& device,
                                               DWORD property) {
  std::vector<std::string> values;
  DWORD type = 0;
  DWORD size = 0;
  SetupDiGetDeviceRegistryPropertyW(list, &device, property, &type, nullptr, 0, &size);
  if (size == 0 || (type != REG_SZ && type != REG_MULTI_SZ)) {
    return values;
  }
  // Two spare zeros, one to end the last entry and one to end the list, so the loop below stops
  // even on data stored without them.
  std::wstring buffer(size / sizeof(wchar_t) + 2, L'\0');
  if (!SetupDiGetDeviceRegistryPropertyW(list, &device, property, &type,
                                         reinterpret_cast<BYTE*>(buffer.data()), size, nullptr)) {
    return values;
  }
  // Each entry ends with one zero and an empty entry ends the list. For "A", "BC" the entries
  // start at 0 and 2; the next start, 5, holds a zero and ends the loop.
  for (std::size_t at = 0; at < buffer.size() && buffer[at] != L'\0';) {
    const std::size_t length = wcsnlen(buffer.c_str() + at, buffer.size() - at);
    values.push_back(windows::narrow(buffer.substr(at, length)));
    at += length + 1;
  }
  return values;
}

// The device's instance id, its hardware ids, then its parents' instance ids, nearest first:
// what tells whether the port is on USB.
std::vector<std::string> device_ids(HDEVINFO list, SP_DEVINFO_DATA& device) {
  std::vector<std::string> ids;
  std::array<wchar_t, MAX_DEVICE_ID_LEN + 1> id{};
  if (SetupDiGetDeviceInstanceIdW(list, &device, id.data(), static_cast<DWORD>(id.size()),
                                  nullptr)) {
    ids.push_back(windows::narrow(id.data()));
  }
  for (std::string& hardware_id : multi_string_property(list, device, SPDRP_HARDWAREID)) {
    ids.push_back(std::move(hardware_id));
  }
  constexpr int MAX_PARENTS = 8;
  DEVINST node = device.DevInst;
  // Climbs one level of the device tree per pass. It ends at the root, where there is no parent,
  // or after MAX_PARENTS levels; the ids gathered so far are kept either way.
  for (int depth = 0; depth < MAX_PARENTS; ++depth) {
    DEVINST parent = 0;
    if (CM_Get_Parent(&parent, node, 0) != CR_SUCCESS) {
      break;
    }
    // The buffer is reused, so it is cleared first; with the last character left out of the length
    // passed below, the id stays terminated.
    id.fill(L'\0');
    if (CM_Get_Device_IDW(parent, id.data(), static_cast<ULONG>(id.size() - 1), 0) != CR_SUCCESS) {
      break;
    }
    ids.push_back(windows::narrow(id.data()));
    node = parent;
  }
  return ids;
}

// Returns nullopt for a missing value, another type or a failed read. Unlike property_text() it
// can return an empty string, which the "COM" prefix test in setupapi_ports() then rejects.
std::optional<std::wstring> string_value(HKEY key, const wchar_t* name) {
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_SZ || size == 0) {
    return std::nullopt;
  }
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  value.resize(wcsnlen(value.c_str(), value.size()));
  return value;
}

std::vector<PortInfo> setupapi_ports() {
  std::vector<PortInfo> ports;
  std::unique_ptr<void, DeviceListCloser> list(
      SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT));
  // SetupAPI reports failure as INVALID_HANDLE_VALUE, not null, so unique_ptr would try to destroy
  // it; release() prevents that.
  if (list.get() == INVALID_HANDLE_VALUE) {
    list.release();
    return ports;
  }
  SP_DEVINFO_DATA device{};
  // SetupAPI checks cbSize to know the structure's version, and the enumeration fails without it.
  device.cbSize = sizeof device;
  for (DWORD index = 0; SetupDiEnumDeviceInfo(list.get(), index, &device); ++index) {
    KeyPtr key(SetupDiOpenDevRegKey(list.get(), &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ));
    // The same non-null failure value as for the list: released so that RegCloseKey never sees it.
    // Only this device is skipped.
    if (key.get() == INVALID_HANDLE_VALUE) {
      key.release();
      continue;
    }
    const auto port_name = string_value(key.get(), L"PortName");
    // Printer ports (LPTn) share the class.
    if (!port_name || port_name->rfind(L"COM", 0) != 0) {
      continue;
    }
    PortInfo info;
    info.device = windows::narrow(*port_name);
    info.description = property_text(list.get(), device, SPDRP_FRIENDLYNAME);
    info.manufacturer = property_text(list.get(), device, SPDRP_MFG);
    info.hwid = property_text(list.get(), device, SPDRP_HARDWAREID);
    info.usb = windows::usb_from_device_ids(device_ids(list.get(), device));
    ports.push_back(std::move(info));
  }
  return ports;
}

std::vector<PortInfo> serialcomm_ports() {
  std::vector<PortInfo> ports;
  HKEY raw = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &raw) !=
      ERROR_SUCCESS) {
    return ports;
  }
  KeyPtr key(raw);
  for (DWORD index = 0;; ++index) {
    std::array<wchar_t, 256> name{};
    std::array<wchar_t, 256> data{};
    // Both sizes are in-out arguments that RegEnumValueW overwrites, so they are set afresh for
    // each value. The name is counted in characters, the data in bytes.
    DWORD name_size = static_cast<DWORD>(name.size());
    DWORD data_size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    DWORD type = 0;
    const LONG result = RegEnumValueW(key.get(), index, name.data(), &name_size, nullptr, &type,
                                      reinterpret_cast<BYTE*>(data.data()), &data_size);
    if (result == ERROR_NO_MORE_ITEMS) {
      break;
    }
    if (result != ERROR_SUCCESS || type != REG_SZ) {
      continue;
    }
    // Registry data need not be zero-terminated, so the search for the end is bounded by what was
    // returned: 10 bytes give at most 5 characters, and "COM3" ends at 4.
    const std::size_t chars = std::min<std::size_t>(data_size / sizeof(wchar_t), data.size());
    std::wstring device(data.data(), wcsnlen(data.data(), chars));
    if (!device.empty()) {
      PortInfo info;
      info.device = windows::narrow(device);
      ports.push_back(std::move(info));
    }
  }
  return ports;
}

class WindowsPortEnumerator : public PortEnumerator {
 public:
  std::vector<PortInfo> list_ports() override {
    std::vector<PortInfo> ports = setupapi_ports();
    // SetupAPI's entries come first because they carry the details. Names are compared without
    // regard to case, and since ports grows during the loop, a name repeated in SERIALCOMM is also
    // added once.
    for (PortInfo& extra : serialcomm_ports()) {
      const bool listed = std::any_of(ports.begin(), ports.end(), [&](const PortInfo& port) {
        return _wcsicmp(windows::widen(port.device).c_str(),
                        windows::widen(extra.device).c_str()) == 0;
      });
      if (!listed) {
        ports.push_back(std::move(extra));
      }
    }
    return ports;
  }
};

}  // namespace

std::unique_ptr<PortEnumerator> make_port_enumerator() {
  return std::make_unique<WindowsPortEnumerator>();
}

}  // namespace pelorin::platform
