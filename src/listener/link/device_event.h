#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace pelorin {

// What the board reports of its own state; handled by the tray.
enum class DeviceEventKind {
  demo_mode,
  demo_interval,
  screen_change,
  save_logs,
  rotate_180,
  touch_cal
};

// bool for demo_mode, save_logs, rotate_180; int for demo_interval, screen_change;
// text for touch_cal.
using DeviceEventValue = std::variant<bool, int, std::string>;

struct DeviceEvent {
  DeviceEventKind kind;
  DeviceEventValue value;
};

std::string_view to_string(DeviceEventKind kind);

}  // namespace pelorin
