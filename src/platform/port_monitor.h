#pragma once

#include <functional>
#include <memory>
#include <string>

namespace pelorin::platform {

// Tells, on its own thread, when a serial port may have appeared, so that a caller waiting out
// a back-off can try again at once. It may also tell of ports that are not the caller's: the
// caller still decides by opening. Destroying it stops the thread; after the destructor returns
// the callback is not running and will not run again. The callback must not destroy the
// monitor.
class PortMonitor {
 public:
  virtual ~PortMonitor() = default;
};

using PortArrivalCallback = std::function<void(const std::string& device)>;

// watched_port: the port the user named (/dev/ttyUSB0, a /dev/serial/by-id/... link, a pty
// symlink, COM5), or empty for automatic detection; its folder need not exist yet. on_arrival
// gets the device path (or COM name) that appeared: the watched path itself when that path
// appeared, else the system's name of the new port. Returns nullptr where the system offers no
// notifications (the caller's back-off keeps working).
std::unique_ptr<PortMonitor> make_port_monitor(const std::string& watched_port,
                                               PortArrivalCallback on_arrival);

}  // namespace pelorin::platform
