#pragma once

#include <memory>
#include <string>

#include "platform/linux/port_monitor_netlink.h"
#include "platform/port_monitor.h"

namespace pelorin::platform {

// make_port_monitor with the netlink source chosen by the caller (tests pick one that they can
// drive; none leaves the path watch alone).
std::unique_ptr<PortMonitor> make_linux_port_monitor(const std::string& watched_port,
                                                     PortArrivalCallback on_arrival,
                                                     DeviceEventSource source);

}  // namespace pelorin::platform
