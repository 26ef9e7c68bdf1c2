#pragma once

#include <memory>
#include <string>

#include "listener/link/supervisor.h"

namespace pelorin {
namespace platform {
class PortMonitor;
class PowerMonitor;
}  // namespace platform

// Tells the supervisor what the system knows before any attempt could find it out: a serial
// port that appeared ends the back-off at once, and a coming sleep closes the port and holds
// off the attempts until the machine has woken. Where the system tells nothing, the supervisor's
// back-off alone keeps working. Destroy it before the supervisor.
class SupervisorWatch {
 public:
  // watched_port: the port the user named, or empty when ports are detected automatically.
  SupervisorWatch(Supervisor& supervisor, const std::string& watched_port);
  ~SupervisorWatch();
  SupervisorWatch(const SupervisorWatch&) = delete;
  SupervisorWatch& operator=(const SupervisorWatch&) = delete;

 private:
  std::unique_ptr<platform::PortMonitor> _ports;
  std::unique_ptr<platform::PowerMonitor> _power;
};

}  // namespace pelorin
