#pragma once

#include <string>
#include <vector>

namespace pelorin::platform::windows {

// What to run for the temperatures that are missing ("CPU", "GPU", "motherboard", "disk"):
// the hardware-monitor program, as administrator, whose readings come through WMI.
std::vector<std::string> windows_sensor_advice(const std::vector<std::string>& missing,
                                               bool program_running);

}  // namespace pelorin::platform::windows
