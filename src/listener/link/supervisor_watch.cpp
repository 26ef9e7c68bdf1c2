/*
 * Turns system notices into supervisor calls: a port that appeared becomes wake(), a coming sleep
 * suspend() and the return resume().
 */
#include "listener/link/supervisor_watch.h"

#include "common/trace.h"
#include "platform/port_monitor.h"
#include "platform/power_monitor.h"

namespace pelorin {

// Constructor and destructor are defined here because the unique_ptr members need the complete
// monitor types, which the header only declares.
SupervisorWatch::SupervisorWatch(Supervisor& supervisor, const std::string& watched_port)
    : _ports(platform::make_port_monitor(watched_port,
                                         [&supervisor](const std::string& device) {
                                           trace("Serial port appeared: " + device);
                                           supervisor.wake();
                                         })),
      _power(platform::make_power_monitor(
          {[&supervisor] { supervisor.suspend(); }, [&supervisor] { supervisor.resume(); }})) {}

// The monitors stop before the supervisor they call can go.
SupervisorWatch::~SupervisorWatch() = default;

}  // namespace pelorin
