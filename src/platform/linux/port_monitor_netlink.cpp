/*
 * Listens through libudev for tty devices being added and hands back their device nodes. The
 * constructor settles on a source, opens its monitor, filters it to the tty subsystem and only
 * then enables receiving. The owner polls the descriptor and calls read_arrivals when it is
 * readable, which drains the queue in one go. The monitor and its context live until the
 * destructor.
 */
#include "platform/linux/port_monitor_netlink.h"

#include <libudev.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace pelorin::platform {
namespace {

bool udev_daemon_runs(udev* context) {
  udev_queue* queue = udev_queue_new(context);
  if (queue == nullptr) {
    return false;
  }
  const bool active = udev_queue_get_udev_is_active(queue) > 0;
  udev_queue_unref(queue);
  return active;
}

// A result of -22 reads as EINVAL; 0 means a null return, so errno must still be untouched by
// other calls.
std::string failure(const char* call, int result) {
  // libudev returns -errno, or null with errno set.
  const int error = result < 0 ? -result : errno;
  return std::string(call) + " failed: " + std::strerror(error);
}

}  // namespace

NetlinkTtyArrivals::NetlinkTtyArrivals(DeviceEventSource source) {
  _udev = udev_new();
  if (_udev == nullptr) {
    throw std::runtime_error(failure("udev_new", 0));
  }
  if (source == DeviceEventSource::automatic) {
    source = udev_daemon_runs(_udev) ? DeviceEventSource::udev : DeviceEventSource::kernel;
  }
  // The name doubles as libudev's own name for the netlink group.
  _source_name = source == DeviceEventSource::udev ? "udev" : "kernel";
  _monitor = udev_monitor_new_from_netlink(_udev, _source_name.c_str());
  std::string problem;
  if (_monitor == nullptr) {
    problem = failure("udev_monitor_new_from_netlink", 0);
  } else if (const int rc =
                 udev_monitor_filter_add_match_subsystem_devtype(_monitor, "tty", nullptr);
             rc < 0) {
    problem = failure("udev_monitor_filter_add_match_subsystem_devtype", rc);
  } else if (const int rc2 = udev_monitor_enable_receiving(_monitor); rc2 < 0) {
    problem = failure("udev_monitor_enable_receiving", rc2);
  } else if ((_fd = udev_monitor_get_fd(_monitor)) < 0) {
    problem = failure("udev_monitor_get_fd", _fd);
  }
  // A throwing constructor gets no destructor call, so both handles are released here; libudev
  // accepts a null monitor.
  if (!problem.empty()) {
    udev_monitor_unref(_monitor);
    udev_unref(_udev);
    throw std::runtime_error(problem);
  }
}

NetlinkTtyArrivals::~NetlinkTtyArrivals() {
  udev_monitor_unref(_monitor);
  udev_unref(_udev);
}

std::vector<std::string> NetlinkTtyArrivals::read_arrivals() {
  std::vector<std::string> devices;
  // The monitor's socket is non-blocking: null once nothing waits.
  while (udev_device* device = udev_monitor_receive_device(_monitor)) {
    const char* action = udev_device_get_action(device);
    const char* node = udev_device_get_devnode(device);
    // Removals and changes are consumed but dropped, as are devices without a node.
    if (action != nullptr && std::string_view(action) == "add" && node != nullptr) {
      // Copies the text, which belongs to device and goes with the unref.
      devices.emplace_back(node);
    }
    udev_device_unref(device);
  }
  return devices;
}

}  // namespace pelorin::platform
