/*
 * Feeds recorded udev listings through the port description code and the board auto-detection, so
 * no hardware is needed. load_record parses a listing into a UdevTtyRecord, port_info_from_udev
 * turns that into a PortInfo, and Recorded offers several of them to auto_detect_esp32_port as an
 * enumerator would. The last test asks the real enumerator instead and therefore checks only rules
 * that hold on whatever machine it runs.
 */
#include "platform/linux/udev_port_descriptor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "listener/link/serial_ports.h"

namespace pelorin::platform {
namespace {

// Reads a recorded `udevadm info` listing; X- lines carry the sysfs facts beside the properties.
UdevTtyRecord load_record(const std::string& file) {
  const char* source = std::getenv("PELORIN_SOURCE_DIR");
  const std::string path = std::string(source ? source : ".") + "/tests/fixtures/platform/" + file;
  std::ifstream in(path);
  // A missing file is reported but does not stop the test; the record then stays empty.
  EXPECT_TRUE(in) << "missing fixture " << path;
  UdevTtyRecord record;
  std::string line;
  while (std::getline(in, line)) {
    // rfind with position 0 looks only at the start of the line, which makes it a prefix test.
    if (line.rfind("N: ", 0) == 0) {
      record.sys_name = line.substr(3);
    } else if (line.rfind("E: ", 0) == 0) {
      // Splits at the first "=", so a value may hold more of them. For "E: DEVNAME=/dev/ttyUSB0"
      // the sign is at 10, and the 7 characters from 3 on are the key.
      const auto eq = line.find('=');
      record.properties[line.substr(3, eq - 3)] = line.substr(eq + 1);
    } else if (line.rfind("X-DRIVER: ", 0) == 0) {
      record.driver = line.substr(10);
    } else if (line.rfind("X-TYPE: ", 0) == 0) {
      record.uart_type = line.substr(8);
    } else if (line.rfind("X-VIRTUAL: ", 0) == 0) {
      // The line's presence sets the flag; what follows the colon is not read.
      record.is_virtual = true;
    } else if (line.rfind("X-USB-PARENT: ", 0) == 0) {
      record.usb_parent = true;
    }
  }
  // A listing without DEVNAME gives an empty node here, because operator[] adds the missing key
  // instead of throwing.
  record.dev_node = record.properties["DEVNAME"];
  return record;
}

struct DescriptorCase {
  const char* fixture;
  const char* device;
  // nullopt means the fact is not known, which is not the same as an empty text.
  std::optional<std::string> description;
  std::optional<std::string> manufacturer;
  std::optional<std::string> hwid;
  bool usb;
};

TEST(UdevDescriptor, AssemblesRecordedDevices) {
  // A part of the hardware id that is not known is left out, not written empty: the CH340 has no
  // SER, and the mainboard UART starts at LOCATION because it has no USB ids. A port without a
  // product name is described by its kernel name, such as ttyS0.
  const std::vector<DescriptorCase> cases = {
      {"udev_ch340.txt", "/dev/ttyUSB0", "USB Serial (CH340 serial converter)",
       "QinHeng Electronics",
       "USB VID:PID=1A86:7523 LOCATION=pci-0000:00:14.0-usb-0:2:1.0 DRIVER=ch341", true},
      {"udev_cp2102.txt", "/dev/ttyUSB1",
       "CP2102 USB to UART Bridge Controller (CP210x UART Bridge)", "Silicon Labs",
       "USB VID:PID=10C4:EA60 SER=0001 LOCATION=pci-0000:00:14.0-usb-0:3:1.0 DRIVER=cp210x", true},
      {"udev_ftdi.txt", "/dev/ttyUSB2", "FT232R USB UART (FT232 Serial (UART) IC)", "FTDI",
       "USB VID:PID=0403:6001 SER=A50285BI LOCATION=pci-0000:00:14.0-usb-0:4:1.0 DRIVER=ftdi_sio",
       true},
      {"udev_acm_esp32s3.txt", "/dev/ttyACM0", "USB JTAG/serial debug unit", "Espressif",
       "USB VID:PID=303A:1001 SER=F4:12:FA:1B:2C:3D LOCATION=pci-0000:00:14.0-usb-0:1:1.0 "
       "DRIVER=cdc_acm",
       true},
      {"udev_ttyS0_uart.txt", "/dev/ttyS0", "ttyS0", std::nullopt,
       "LOCATION=pnp-00:05 DRIVER=serial", false},
      // Without the udev database only the kernel's facts remain, and the device tree.
      {"udev_ch340_no_database.txt", "/dev/ttyUSB0", "ttyUSB0", std::nullopt,
       "USB DRIVER=ch341-uart", true},
  };
  for (const auto& c : cases) {
    const auto record = load_record(c.fixture);
    ASSERT_TRUE(is_serial_port(record)) << c.fixture;
    const PortInfo info = port_info_from_udev(record);
    EXPECT_EQ(info.device, c.device) << c.fixture;
    EXPECT_EQ(info.description, c.description) << c.fixture;
    EXPECT_EQ(info.manufacturer, c.manufacturer) << c.fixture;
    EXPECT_EQ(info.hwid, c.hwid) << c.fixture;
    EXPECT_EQ(info.usb, c.usb) << c.fixture;
  }
}

TEST(UdevDescriptor, SkipsConsolesAndEmptyUartSlots) {
  // Linux can create ttyS nodes for slots with no chip behind them, so a node alone does not prove
  // there is a port.
  EXPECT_FALSE(is_serial_port(load_record("udev_tty1_virtual.txt")));
  EXPECT_FALSE(is_serial_port(load_record("udev_ttyS5_no_uart.txt")));
}

// The recorded devices as the enumerator would list them, in this order.
class Recorded : public PortEnumerator {
 public:
  explicit Recorded(std::vector<std::string> files) : _files(std::move(files)) {}
  std::vector<PortInfo> list_ports() override {
    std::vector<PortInfo> ports;
    for (const auto& file : _files) {
      // The records are not filtered with is_serial_port here, so a test should name only files of
      // real ports.
      ports.push_back(port_info_from_udev(load_record(file)));
    }
    return ports;
  }

 private:
  std::vector<std::string> _files;
};

TEST(UdevDescriptor, BoardBridgesMatchTheAutoDetectKeywords) {
  for (const char* bridge : {"udev_ch340.txt", "udev_cp2102.txt", "udev_ftdi.txt"}) {
    // The bridge comes last, behind a UART and another USB port, so it can win only by its
    // keywords and not by its place in the list.
    Recorded ports({"udev_ttyS0_uart.txt", "udev_acm_esp32s3.txt", bridge});
    const auto expected = port_info_from_udev(load_record(bridge)).device;
    EXPECT_EQ(auto_detect_esp32_port(&ports), expected) << bridge;
  }
}

TEST(UdevDescriptor, AutoDetectPassesOverTheMainboardUart) {
  // No keyword matches the native USB port, but a board can be there and not on the UART.
  Recorded uart_then_native_usb({"udev_ttyS0_uart.txt", "udev_acm_esp32s3.txt"});
  // With no keyword match the USB port is taken although the UART is listed first.
  EXPECT_EQ(auto_detect_esp32_port(&uart_then_native_usb), "/dev/ttyACM0");
  Recorded uart_then_bare_usb({"udev_ttyS0_uart.txt", "udev_ch340_no_database.txt"});
  EXPECT_EQ(auto_detect_esp32_port(&uart_then_bare_usb), "/dev/ttyUSB0");
  // A mainboard UART alone is no candidate, so the answer is no port and not a guess.
  Recorded uart_only({"udev_ttyS0_uart.txt"});
  EXPECT_EQ(auto_detect_esp32_port(&uart_only), std::nullopt);
}

TEST(UdevDescriptor, DecodesEscapes) {
  // The doubled backslash is C++ quoting; the function sees \x20 as four characters and turns them
  // into one blank.
  EXPECT_EQ(decode_udev_escapes("USB\\x20Serial"), "USB Serial");
  // Blanks at the end are dropped after decoding, so the two escaped ones vanish.
  EXPECT_EQ(decode_udev_escapes("a\\x2fb\\x20\\x20"), "a/b");
  // ZZ is not a hex number and the next text ends after one digit; both come back unchanged.
  EXPECT_EQ(decode_udev_escapes("bad\\xZZ"), "bad\\xZZ");
  EXPECT_EQ(decode_udev_escapes("end\\x2"), "end\\x2");
}

TEST(UdevEnumerator, ListsOnlyDeviceNodes) {
  // Whatever this machine has: every listed port is a /dev node, never a virtual console.
  const auto ports = make_port_enumerator()->list_ports();
  // On a machine without serial ports the loop has nothing to check and the test passes.
  for (const auto& p : ports) {
    EXPECT_EQ(p.device.rfind("/dev/", 0), 0u) << p.device;
    EXPECT_EQ(p.device.find("/dev/tty0"), std::string::npos);
    EXPECT_NE(p.device, "/dev/console");
    EXPECT_NE(p.device, "/dev/ptmx");
  }
}

}  // namespace
}  // namespace pelorin::platform
