#pragma once

#include <optional>
#include <string>
#include <vector>

struct udev;
struct udev_monitor;

namespace pelorin::platform {

// Whose netlink messages tell of new tty devices. udev's come after its rules ran (group and
// mode set, by-id links made); the kernel's are the only ones where no udev daemon runs
// (containers), and the node that devtmpfs makes is there by then.
enum class DeviceEventSource { automatic, udev, kernel, none };

// "add" messages of the tty subsystem from one netlink source. Used from one thread.
class NetlinkTtyArrivals {
 public:
  // automatic picks udev while its daemon runs, else the kernel. Throws std::runtime_error
  // when the source cannot be listened to (no netlink in a container).
  explicit NetlinkTtyArrivals(DeviceEventSource source);
  ~NetlinkTtyArrivals();
  NetlinkTtyArrivals(const NetlinkTtyArrivals&) = delete;
  NetlinkTtyArrivals& operator=(const NetlinkTtyArrivals&) = delete;

  int fd() const { return _fd; }
  // "udev" or "kernel".
  const std::string& source_name() const { return _source_name; }
  // The device nodes of the tty devices added since the last call.
  std::vector<std::string> read_arrivals();

 private:
  udev* _udev = nullptr;
  udev_monitor* _monitor = nullptr;
  int _fd = -1;
  std::string _source_name;
};

}  // namespace pelorin::platform
