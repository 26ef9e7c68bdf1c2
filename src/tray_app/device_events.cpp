#include <exception>
#include <string>
#include <variant>
#include <vector>

#include "common/number_text.h"
#include "common/text.h"
#include "tray_app/pelorin_tray_app.h"

namespace pelorin {
namespace {

bool as_bool(const DeviceEventValue& value) {
  if (const bool* b = std::get_if<bool>(&value)) {
    return *b;
  }
  if (const int* i = std::get_if<int>(&value)) {
    return *i != 0;
  }
  return !std::get<std::string>(value).empty();
}

std::optional<int> as_int(const DeviceEventValue& value) {
  if (const int* i = std::get_if<int>(&value)) {
    return *i;
  }
  if (const bool* b = std::get_if<bool>(&value)) {
    return *b ? 1 : 0;
  }
  return parse_int<int>(std::get<std::string>(value));
}

std::vector<std::string> split_colons(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = text.find(':', start);
    pieces.push_back(text.substr(start, colon - start));
    if (colon == std::string::npos) {
      return pieces;
    }
    start = colon + 1;
  }
}

std::string failure_message(const std::string& reason) {
  if (reason == "inaccurate") {
    return "Taps were too inconsistent. Previous calibration kept - please try again.";
  }
  if (reason == "timeout") {
    return "No touch for 30 seconds. Calibration cancelled.";
  }
  if (reason == "degenerate") {
    return "Could not compute a calibration. Please try again.";
  }
  if (reason == "no_touch") {
    return "The device reported no touch controller.";
  }
  return "Calibration failed (" + reason + ").";
}

}  // namespace

void PelorinTrayApp::set_client_version(const std::string& ver) {
  std::string title_text;
  std::shared_ptr<TrayIcon> icon;
  {
    std::lock_guard lock(_mutex);
    if (ver.empty() || ver == _client_version) {
      return;
    }
    _client_version = ver;
  }
  _config->set_and_save("last_client_version", ver);
  _print("ESP32 firmware version detected: " + escape_control(ver));
  {
    std::lock_guard lock(_mutex);
    title_text = _title_locked();
    icon = _icon;
  }
  if (icon) {
    try {
      icon->set_title(title_text);
      icon->update_menu();
    } catch (...) {
      // the title follows at the next state change
    }
  }
  _start_update_thread("UpdateRecheck", false);
}

void PelorinTrayApp::on_device_event(DeviceEventKind kind, const DeviceEventValue& value) {
  switch (kind) {
    case DeviceEventKind::demo_mode: {
      std::lock_guard lock(_mutex);
      _demo_active = as_bool(value);
      break;
    }
    case DeviceEventKind::demo_interval: {
      const std::optional<int> ms = as_int(value);
      // Kept as the board said it, unless no stored interval could be that (0 or less).
      if (!ms || !accepted_value(descriptor_of(DeviceSetting::demo_interval), Config(*ms))) {
        return;
      }
      _keep_setting(DeviceSetting::demo_interval, *ms);
      break;
    }
    case DeviceEventKind::screen_change: {
      const std::optional<int> id = as_int(value);
      if (!id) {
        return;
      }
      std::lock_guard lock(_mutex);
      _current_screen_id = *id;
      break;
    }
    case DeviceEventKind::save_logs: {
      const bool on = as_bool(value);
      _keep_setting(DeviceSetting::save_logs, on);
      if (_services.setup_file_logging) {
        const std::string failure = _services.setup_file_logging(on);
        if (!failure.empty()) {
          notify("Save Logs to File", failure);
        }
      }
      break;
    }
    case DeviceEventKind::rotate_180: {
      const bool on = as_bool(value);
      _keep_setting(DeviceSetting::rotate_180, on);
      break;
    }
    case DeviceEventKind::touch_cal:
      if (const auto* text = std::get_if<std::string>(&value)) {
        on_touch_cal_event(*text);
      }
      break;
  }
}

void PelorinTrayApp::on_touch_cal_event(const std::string& status) {
  // Board text: shown with its control characters escaped.
  const std::vector<std::string> pieces = split_colons(escape_control(status));
  const std::string& kind = pieces[0];
  const std::optional<std::string> detail =
      pieces.size() > 1 ? std::optional<std::string>(pieces[1]) : std::nullopt;
  if (kind == "STARTED") {
    notify("Touch Calibration",
           "Tap and hold the centre of each cross on the device screen (5 points).");
  } else if (kind == "DONE") {
    notify("Touch Calibration Complete",
           "Calibration saved (accuracy " + (detail && !detail->empty() ? *detail : "?") + " px).");
  } else if (kind == "FAIL") {
    notify("Touch Calibration Failed",
           failure_message(detail && !detail->empty() ? *detail : "unknown"));
  } else if (kind == "CANCELLED") {
    notify("Touch Calibration", "Calibration cancelled. Previous calibration kept.");
  } else if (kind == "RESET_OK") {
    notify("Touch Calibration", "Touch calibration reset to factory defaults.");
  }
}

void PelorinTrayApp::on_weather_location_status(const std::string& status,
                                                const std::string& message) {
  notify(status == "ready" ? "Weather Location" : "Weather Location Needed", message);
}

void PelorinTrayApp::notify(const std::string& title_text, const std::string& message) {
  const std::shared_ptr<TrayIcon> icon = _icon_copy();
  if (!icon) {
    return;
  }
  try {
    icon->notify(title_text, message);
  } catch (const std::exception& e) {
    _print(std::string("Balloon notification failed: ") + e.what());
  }
}

bool PelorinTrayApp::require_connected(const std::string& action) {
  {
    std::lock_guard lock(_mutex);
    if (_current_state == ConnectionState::connected) {
      return true;
    }
  }
  notify("Touch Calibration", "Cannot " + action + ": the device is not connected.");
  return false;
}

void PelorinTrayApp::on_calibrate_touch() {
  if (!require_connected("start calibration")) {
    return;
  }
  _print("Starting touch screen calibration");
  send_device_command("TCAL:START");
}

void PelorinTrayApp::on_reset_touch_calibration() {
  if (!require_connected("reset calibration")) {
    return;
  }
  _print("Resetting touch screen calibration");
  send_device_command("TCAL:RESET");
}

}  // namespace pelorin
