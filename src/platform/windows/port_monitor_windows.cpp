// Port arrivals on Windows: CM_Register_Notification for the COM port device interface, whose
// callbacks come on a system thread. The calls are looked up at run time: MinGW declares
// neither, and a system without them (Wine may lack them) must still start.
#include <windows.h>
// windows.h first: the Configuration Manager and SetupAPI headers rely on its types.
#include <cfgmgr32.h>
#include <setupapi.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/trace.h"
#include "platform/port_monitor.h"
#include "platform/wide_text.h"

namespace pelorin::platform {
namespace {

// GUID_DEVINTERFACE_COMPORT, which every serial port driver of note registers.
constexpr GUID COM_PORT_INTERFACE = {
    0x86e0d1e0, 0x8089, 0x11d0, {0x9c, 0xe4, 0x08, 0x00, 0x3e, 0x30, 0x1f, 0x73}};

using RegisterNotification = CONFIGRET(WINAPI*)(PCM_NOTIFY_FILTER, PVOID, PCM_NOTIFY_CALLBACK,
                                                PHCMNOTIFICATION);
using UnregisterNotification = CONFIGRET(WINAPI*)(HCMNOTIFICATION);

struct DeviceListCloser {
  void operator()(void* list) const { SetupDiDestroyDeviceInfoList(list); }
};

struct KeyCloser {
  void operator()(HKEY key) const { RegCloseKey(key); }
};

std::optional<std::wstring> port_name_value(HKEY key) {
  wchar_t value[64] = {};
  DWORD size = sizeof value - sizeof(wchar_t);
  DWORD type = 0;
  if (RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(value), &size) !=
          ERROR_SUCCESS ||
      type != REG_SZ) {
    return std::nullopt;
  }
  return std::wstring(value);
}

// The COM name of the device behind an interface's symbolic link, from the device's
// "PortName" value.
std::optional<std::string> com_name(const wchar_t* symbolic_link) {
  std::unique_ptr<void, DeviceListCloser> list(SetupDiCreateDeviceInfoList(nullptr, nullptr));
  if (list.get() == INVALID_HANDLE_VALUE) {
    list.release();
    return std::nullopt;
  }
  SP_DEVICE_INTERFACE_DATA interface_data{};
  interface_data.cbSize = sizeof interface_data;
  if (!SetupDiOpenDeviceInterfaceW(list.get(), symbolic_link, 0, &interface_data)) {
    return std::nullopt;
  }
  DWORD size = 0;
  SetupDiGetDeviceInterfaceDetailW(list.get(), &interface_data, nullptr, 0, &size, nullptr);
  if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
    return std::nullopt;
  }
  std::vector<DWORD> buffer(size / sizeof(DWORD) + 1);  // DWORD-aligned, as the struct wants
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  if (!SetupDiGetDeviceInterfaceDetailW(list.get(), &interface_data, detail, size, nullptr,
                                        &device)) {
    return std::nullopt;
  }
  HKEY raw = SetupDiOpenDevRegKey(list.get(), &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
  if (raw == INVALID_HANDLE_VALUE) {
    return std::nullopt;
  }
  std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser> key(raw);
  const auto name = port_name_value(key.get());
  return name ? std::optional<std::string>(windows::narrow(*name)) : std::nullopt;
}

class WindowsPortMonitor : public PortMonitor {
 public:
  WindowsPortMonitor(HMODULE library, UnregisterNotification unregister,
                     PortArrivalCallback on_arrival)
      : _library(library), _unregister(unregister), _on_arrival(std::move(on_arrival)) {}

  ~WindowsPortMonitor() override {
    if (_handle != nullptr) {
      // Waits for callbacks in progress, so none runs once it returns.
      _unregister(_handle);
    }
    FreeLibrary(_library);
  }

  WindowsPortMonitor(const WindowsPortMonitor&) = delete;
  WindowsPortMonitor& operator=(const WindowsPortMonitor&) = delete;

  bool start(RegisterNotification register_notification) {
    CM_NOTIFY_FILTER filter{};
    filter.cbSize = sizeof filter;
    filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
    filter.u.DeviceInterface.ClassGuid = COM_PORT_INTERFACE;
    const CONFIGRET result =
        register_notification(&filter, this, &WindowsPortMonitor::_callback, &_handle);
    if (result != CR_SUCCESS) {
      _handle = nullptr;
      trace("Port monitor: no device notifications (CM_Register_Notification returned " +
            std::to_string(result) + ")");
      return false;
    }
    return true;
  }

 private:
  static DWORD CALLBACK _callback(HCMNOTIFICATION, PVOID context, CM_NOTIFY_ACTION action,
                                  PCM_NOTIFY_EVENT_DATA data, DWORD) {
    if (action != CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL || data == nullptr ||
        data->FilterType != CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE) {
      return ERROR_SUCCESS;
    }
    auto* self = static_cast<WindowsPortMonitor*>(context);
    const wchar_t* link = data->u.DeviceInterface.SymbolicLink;
    try {
      // A port whose name cannot be read yet is still worth an attempt: tell its link.
      self->_on_arrival(com_name(link).value_or(windows::narrow(link)));
    } catch (const std::exception& error) {
      trace(std::string("Port monitor: handling a port arrival failed: ") + error.what());
    } catch (...) {
      trace("Port monitor: handling a port arrival failed");
    }
    return ERROR_SUCCESS;
  }

  HMODULE _library;
  UnregisterNotification _unregister;
  PortArrivalCallback _on_arrival;
  HCMNOTIFICATION _handle = nullptr;
};

}  // namespace

// The watched port needs no watch of its own: a COM name appears only with its device.
std::unique_ptr<PortMonitor> make_port_monitor(const std::string& /*watched_port*/,
                                               PortArrivalCallback on_arrival) {
  HMODULE library = LoadLibraryExW(L"cfgmgr32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (library == nullptr) {
    trace("Port monitor: no device notifications (cfgmgr32.dll not loaded)");
    return nullptr;
  }
  auto register_notification = reinterpret_cast<RegisterNotification>(
      reinterpret_cast<void*>(GetProcAddress(library, "CM_Register_Notification")));
  auto unregister = reinterpret_cast<UnregisterNotification>(
      reinterpret_cast<void*>(GetProcAddress(library, "CM_Unregister_Notification")));
  if (register_notification == nullptr || unregister == nullptr) {
    FreeLibrary(library);
    trace("Port monitor: no device notifications (CM_Register_Notification is missing)");
    return nullptr;
  }
  auto monitor = std::make_unique<WindowsPortMonitor>(library, unregister, std::move(on_arrival));
  if (!monitor->start(register_notification)) {
    return nullptr;
  }
  trace("Port monitor: COM port device notifications");
  return monitor;
}

}  // namespace pelorin::platform
