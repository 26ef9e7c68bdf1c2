#include "platform/backend_names.h"

namespace pelorin::platform {

const BackendNames& backend_names() {
  static constexpr BackendNames NAMES{
      "windows",
      "serial port listing (SetupAPI)",
      "process and system counters (Win32)",
      "GPU enumeration (DXGI)",
      "hardware sensors (LibreHardwareMonitor)",
      "media transport controls (now playing)",
      "Core Audio (master volume)",
  };
  return NAMES;
}

}  // namespace pelorin::platform
