/*
 * Gives the Linux backend's names as one constant table, shared by reference.
 */
#include "platform/backend_names.h"

namespace pelorin::platform {

const BackendNames& backend_names() {
  // Filled by position: the strings must follow the field order of BackendNames.
  static constexpr BackendNames NAMES{
      "linux",
      "serial port listing (udev)",
      "process and system counters (/proc)",
      "GPU enumeration (libpci)",
      "hardware sensors (lm-sensors)",
      "D-Bus session bus with MPRIS (now playing, media keys)",
      "PulseAudio server (master volume)",
  };
  return NAMES;
}

}  // namespace pelorin::platform
