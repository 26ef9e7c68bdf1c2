/*
 * Answers system information queries from uname, gethostname, /etc/os-release, sysfs and /proc,
 * and lists graphics cards through libpci. The system queries keep no state: each call reads its
 * source again, and an unreadable text file gives empty text, while a failed uname or gethostname
 * throws. The GPU listing scans the bus on each call under a mutex and passes the database names
 * through gpu_label, which shortens them for display.
 */
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <mutex>

extern "C" {
#include <pci/pci.h>
}

#include "common/text.h"
#include "platform/linux/proc_parse.h"
#include "platform/linux/proc_read.h"
#include "platform/linux/system_info_parse.h"
#include "platform/system_info.h"

namespace pelorin::platform {
namespace linux_info {
namespace {

// The text inside the last pair of brackets, or none.
std::string_view bracketed(std::string_view text) {
  const auto close = text.rfind(']');
  const auto open = text.rfind('[', close);
  // An empty pair "[]" counts as none too: there open + 1 equals close.
  if (close == std::string_view::npos || open == std::string_view::npos || open + 1 >= close) {
    return {};
  }
  return trim_ascii(text.substr(open + 1, close - open - 1));
}

// Prefers the bracketed short form: "Advanced Micro Devices, Inc. [AMD/ATI]" gives "AMD/ATI".
// Otherwise each company suffix in turn cuts what the earlier ones left: "NVIDIA Corporation"
// gives "NVIDIA".
std::string short_vendor(std::string_view vendor) {
  if (const auto inner = bracketed(vendor); !inner.empty()) {
    return std::string(inner);
  }
  std::string_view out = vendor;
  for (std::string_view cut : {",", " Corporation", " Inc.", " Limited", " Ltd", " Co."}) {
    const auto pos = out.find(cut);
    // A match at position 0 is skipped, since cutting there would leave no name at all.
    if (pos != std::string_view::npos && pos > 0) {
      out = out.substr(0, pos);
    }
  }
  return std::string(trim_ascii(out));
}

}  // namespace

// The device "GA102 [GeForce RTX 3080]" gives the model "GeForce RTX 3080"; without brackets the
// whole device name is used. If one half is empty the other stands alone, without a stray blank.
std::string gpu_label(std::string_view vendor, std::string_view device) {
  std::string brand = short_vendor(trim_ascii(vendor));
  std::string model(bracketed(device));
  if (model.empty()) {
    model = std::string(trim_ascii(device));
  }
  if (brand.empty()) {
    return model;
  }
  if (model.empty()) {
    return brand;
  }
  return brand + " " + model;
}

}  // namespace linux_info

namespace {

std::string read_text(const std::string& path) {
  std::string text;
  if (!linux_proc::read_file(path, text)) {
    return {};
  }
  return text;
}

utsname uname_or_throw() {
  utsname names{};
  if (::uname(&names) != 0) {
    throw std::runtime_error("uname failed");
  }
  return names;
}

class LinuxSystemInfo : public SystemInfoSource {
 public:
  std::string host_name() override {
    char buffer[256] = {};
    // The last byte is held back and stays zero, because gethostname need not terminate a name
    // that it cuts short.
    if (::gethostname(buffer, sizeof buffer - 1) != 0) {
      throw std::runtime_error("gethostname failed");
    }
    return buffer;
  }
  // The std::string return type copies the array before the temporary utsname is gone; returning a
  // pointer or a view here would dangle.
  std::string os_name() override { return uname_or_throw().sysname; }
  std::string os_release() override { return uname_or_throw().release; }
  std::string os_description() override {
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
      std::string text;
      if (linux_proc::read_file(path, text)) {
        // The first readable file decides, even when it has no PRETTY_NAME; the second is only for
        // a missing or unreadable first.
        return linux_proc::parse_os_release(text, "PRETTY_NAME").value_or("");
      }
    }
    return {};
  }
  std::string os_version() override { return uname_or_throw().version; }
  // Never absent here: identifiers that cannot be read come back as empty strings.
  std::optional<BoardIds> board() override {
    return BoardIds{std::string(trim_ascii(read_text("/sys/class/dmi/id/board_vendor"))),
                    std::string(trim_ascii(read_text("/sys/class/dmi/id/board_name")))};
  }
  std::string processor_name() override {
    return linux_proc::parse_cpuinfo_model(read_text("/proc/cpuinfo")).value_or("");
  }
  std::string machine() override { return uname_or_throw().machine; }
};

// GPUs from the PCI bus through libpci, sysfs access only (never raw port I/O).
class PciGpuEnumerator : public GpuEnumerator {
 public:
  std::vector<std::string> gpu_names() override {
    std::error_code error;
    // Without a PCI bus in sysfs the answer is an empty list, before libpci is started.
    if (!std::filesystem::is_directory("/sys/bus/pci/devices", error)) {
      return {};
    }
    std::lock_guard guard(_mutex);
    pci_access* access = pci_alloc();
    if (!access) {
      return {};
    }
    // The access method has to be chosen between pci_alloc and pci_init, which sets up the method
    // it finds here.
    access->method = PCI_ACCESS_SYS_BUS_PCI;
    pci_init(access);
    pci_scan_bus(access);
    std::vector<std::string> names;
    for (pci_dev* dev = access->devices; dev; dev = dev->next) {
      // Fills vendor_id, device_id and device_class, so it must come before they are read below.
      pci_fill_info(dev, PCI_FILL_IDENT | PCI_FILL_CLASS);
      // The high byte of the class is the base class: a VGA controller, 0x0300, gives 0x03,
      // display.
      if ((dev->device_class >> 8) != PCI_BASE_CLASS_DISPLAY) {
        continue;
      }
      char vendor[256] = {};
      char device[256] = {};
      pci_lookup_name(access, vendor, sizeof vendor, PCI_LOOKUP_VENDOR, dev->vendor_id);
      // Device ids are unique only within a vendor, so the lookup needs both.
      pci_lookup_name(access, device, sizeof device, PCI_LOOKUP_DEVICE, dev->vendor_id,
                      dev->device_id);
      names.push_back(linux_info::gpu_label(vendor, device));
    }
    // Frees the device list as well; the names are copies and outlive it.
    pci_cleanup(access);
    return names;
  }

 private:
  std::mutex _mutex;
};

}  // namespace

std::unique_ptr<SystemInfoSource> make_system_info_source() {
  return std::make_unique<LinuxSystemInfo>();
}

std::shared_ptr<GpuEnumerator> make_gpu_enumerator() {
  return std::make_shared<PciGpuEnumerator>();
}

}  // namespace pelorin::platform
