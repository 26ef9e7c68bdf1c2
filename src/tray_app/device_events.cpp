/*
 * Handles what the board reports and the touch calibration commands sent to it. on_device_event()
 * converts each value to the type its kind needs, then updates the tray state, keeps a device
 * setting or shows a notification. Calibration runs in two halves: the menu actions only queue a
 * command, and its progress comes back later as touch_cal events. Values that cannot be converted
 * are dropped without a message.
 */
#include "tray_app/device_events.h"

#include <exception>
#include <string>
#include <variant>
#include <vector>

#include "common/line_printer.h"
#include "common/number_text.h"
#include "common/text.h"

namespace pelorin {
namespace {

// A number is true unless it is 0, and text is true unless it is empty, so the text "0" counts as
// true.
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
  // Relies on text being the only alternative left; a further type in the variant would make
  // std::get throw. Text that does not parse gives no value.
  return parse_int<int>(std::get<std::string>(value));
}

// Gives at least one piece, even for empty text, so callers may read the first without a check.
// "DONE:3" gives "DONE" and "3", and "DONE:" gives "DONE" and an empty piece.
std::vector<std::string> split_colons(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = text.find(':', start);
    // For the last piece colon is npos, and the oversized length is cut by substr to the end of
    // the text.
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
  // A reason not listed above is shown as the board sent it, after escaping by the caller.
  return "Calibration failed (" + reason + ").";
}

}  // namespace

// State, settings, icon, updates and services are references and must outlive this object; the
// configuration and the queue are shared.
DeviceEvents::DeviceEvents(const TrayServices& services, std::shared_ptr<SharedConfig> config,
                           std::shared_ptr<CommandQueue> command_queue, TrayState& state,
                           DeviceSettingsEditor& settings, TrayIconHandle& icon,
                           UpdateNotifications& updates)
    : _services(services),
      _config(std::move(config)),
      _command_queue(std::move(command_queue)),
      _state(state),
      _settings(settings),
      _icon(icon),
      _updates(updates) {}

void DeviceEvents::set_client_version(const std::string& ver) {
  // On false nothing below happens: no save, no log line and no update check.
  if (!_state.set_client_version(ver)) {
    return;
  }
  _config->set_and_save("last_client_version", ver);
  print_line("ESP32 firmware version detected: " + escape_control(ver));
  const std::string title_text = _state.title();
  if (const std::shared_ptr<TrayIcon> icon = _icon.get()) {
    // A failing icon must not prevent the update check that follows.
    try {
      icon->set_title(title_text);
      icon->update_menu();
    } catch (...) {
      // the title follows at the next state change
    }
  }
  _updates.start_check("UpdateRecheck", false);
}

void DeviceEvents::on_device_event(DeviceEventKind kind, const DeviceEventValue& value) {
  switch (kind) {
    case DeviceEventKind::demo_mode:
      _state.set_demo_active(as_bool(value));
      break;
    case DeviceEventKind::demo_interval: {
      const std::optional<int> ms = as_int(value);
      // Kept as the board said it, unless no stored interval could be that (0 or less).
      if (!ms || !accepted_value(descriptor_of(DeviceSetting::demo_interval), Config(*ms))) {
        return;
      }
      _settings.keep(DeviceSetting::demo_interval, *ms);
      break;
    }
    case DeviceEventKind::screen_change: {
      const std::optional<int> id = as_int(value);
      // Text that is no number leaves the current screen as it is.
      if (!id) {
        return;
      }
      _state.set_screen(*id);
      break;
    }
    case DeviceEventKind::save_logs: {
      const bool on = as_bool(value);
      // Kept before it is applied, so the setting follows the board even if the log file cannot be
      // set up.
      _settings.keep(DeviceSetting::save_logs, on);
      apply_save_logs(on);
      break;
    }
    case DeviceEventKind::rotate_180:
      _settings.keep(DeviceSetting::rotate_180, as_bool(value));
      break;
    case DeviceEventKind::touch_cal:
      // A value that is not text carries no status and is ignored.
      if (const auto* text = std::get_if<std::string>(&value)) {
        on_touch_cal_event(*text);
      }
      break;
  }
}

void DeviceEvents::apply_save_logs(bool on) {
  // The callback is optional. It returns an empty string on success, otherwise the text to show.
  if (_services.setup_file_logging) {
    const std::string failure = _services.setup_file_logging(on);
    if (!failure.empty()) {
      _icon.notify("Save Logs to File", failure);
    }
  }
}

void DeviceEvents::on_touch_cal_event(const std::string& status) {
  // Board text: shown with its control characters escaped.
  const std::vector<std::string> pieces = split_colons(escape_control(status));
  const std::string& kind = pieces[0];
  // Pieces after the second are ignored. "DONE:2" reports an accuracy of 2 px, while "DONE" and
  // "DONE:" both show "?" in its place.
  const std::optional<std::string> detail =
      pieces.size() > 1 ? std::optional<std::string>(pieces[1]) : std::nullopt;
  // A status that matches none of these names shows nothing.
  if (kind == "STARTED") {
    _icon.notify("Touch Calibration",
                 "Tap and hold the centre of each cross on the device screen (5 points).");
  } else if (kind == "DONE") {
    _icon.notify(
        "Touch Calibration Complete",
        "Calibration saved (accuracy " + (detail && !detail->empty() ? *detail : "?") + " px).");
  } else if (kind == "FAIL") {
    _icon.notify("Touch Calibration Failed",
                 failure_message(detail && !detail->empty() ? *detail : "unknown"));
  } else if (kind == "CANCELLED") {
    _icon.notify("Touch Calibration", "Calibration cancelled. Previous calibration kept.");
  } else if (kind == "RESET_OK") {
    _icon.notify("Touch Calibration", "Touch calibration reset to factory defaults.");
  }
}

void DeviceEvents::on_weather_location_status(const std::string& status,
                                              const std::string& message) {
  // Any status other than "ready" gets the title that asks for action.
  _icon.notify(status == "ready" ? "Weather Location" : "Weather Location Needed", message);
}

// The action completes the sentence "Cannot ...", and the title is fixed, so this suits
// calibration actions only.
bool DeviceEvents::require_connected(const std::string& action) {
  if (_state.is_connected()) {
    return true;
  }
  _icon.notify("Touch Calibration", "Cannot " + action + ": the device is not connected.");
  return false;
}

void DeviceEvents::on_calibrate_touch() {
  if (!require_connected("start calibration")) {
    return;
  }
  print_line("Starting touch screen calibration");
  // Only queued here; the user is told of the start when the board reports STARTED.
  _command_queue->put("TCAL:START");
}

void DeviceEvents::on_reset_touch_calibration() {
  if (!require_connected("reset calibration")) {
    return;
  }
  print_line("Resetting touch screen calibration");
  // The confirmation likewise waits for RESET_OK from the board.
  _command_queue->put("TCAL:RESET");
}

}  // namespace pelorin
