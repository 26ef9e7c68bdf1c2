/*
 * Gives each event kind the lower-case name of its enumerator through a switch without a default.
 */
#include "listener/link/device_event.h"

namespace pelorin {

std::string_view to_string(DeviceEventKind kind) {
  switch (kind) {
    case DeviceEventKind::demo_mode:
      return "demo_mode";
    case DeviceEventKind::demo_interval:
      return "demo_interval";
    case DeviceEventKind::screen_change:
      return "screen_change";
    case DeviceEventKind::save_logs:
      return "save_logs";
    case DeviceEventKind::rotate_180:
      return "rotate_180";
    case DeviceEventKind::touch_cal:
      return "touch_cal";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "unknown";
}

}  // namespace pelorin
