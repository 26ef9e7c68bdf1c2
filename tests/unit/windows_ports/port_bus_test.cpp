// Which COM ports sit on USB, from the ids SetupAPI gives for the port's device and its
// parents: a motherboard UART is never taken for the board.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/windows/port_bus.h"

namespace pelorin::platform::windows {
namespace {

TEST(PortBus, DeviceIdsTellUsbFromBuiltIn) {
  struct Case {
    std::vector<std::string> ids;
    std::optional<bool> usb;
  };
  const std::vector<Case> cases = {
      // CH340 on the board: instance id and hardware ids of the USB enumerator.
      {{"USB\\VID_1A86&PID_7523\\5&2A3F1B9C&0&2", "USB\\VID_1A86&PID_7523&REV_0264"}, true},
      {{"usb\\vid_10c4&pid_ea60\\0001"}, true},  // CP210x, any case
      // A composite device's serial function (native USB CDC).
      {{"USB\\VID_303A&PID_1001&MI_00\\6&1D2C&0&0000"}, true},
      // FTDI's own bus driver keeps the USB ids in its ids.
      {{"FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000", "FTDIBUS\\COMPORT&VID_0403&PID_6001"}, true},
      // The motherboard's UART, a PCI serial card, Bluetooth and a software port.
      {{"ACPI\\PNP0501\\1", "ACPI\\PNP0501", "*PNP0501"}, false},
      {{"PCI\\VEN_1C00&DEV_3253&SUBSYS_32531C00&REV_10\\4&1A2B&0&00E5"}, false},
      {{"BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG&0002\\7&2B&0&000000000000_0000"},
       false},
      {{"ROOT\\PORTS\\0000"}, false},
      // A vendor enumerator that names no bus: the parent decides.
      {{"WCHSER\\PORT\\0000", "WCHSER\\PORT", "USB\\VID_1A86&PID_7523\\5&1&0&1"}, true},
      {{"VENDORBUS\\PORT\\1", "ACPI\\PNP0A08\\0"}, false},
      // Nothing tells (Wine lists ports from the registry map only).
      {{"VENDORBUS\\PORT\\1"}, std::nullopt},
      {{}, std::nullopt},
      // "VID_" alone, without a product id, is no USB id.
      {{"VENDORBUS\\VID_X"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ids.empty() ? std::string("(no ids)") : c.ids.front());
    EXPECT_EQ(usb_from_device_ids(c.ids), c.usb);
  }
}

}  // namespace
}  // namespace pelorin::platform::windows
