#pragma once

#include <memory>
#include <string>

#include "common/command_queue.h"
#include "config_mgr/shared_config.h"
#include "listener/link/session_deps.h"
#include "tray_app/device_settings_editor.h"
#include "tray_app/tray_icon_handle.h"
#include "tray_app/tray_services.h"
#include "tray_app/tray_state.h"
#include "tray_app/update_notifications.h"

namespace pelorin {

// What the board reports (its firmware version, demo, screen, settings it changed itself, the
// touch calibration's progress) and the calibration it is asked for: kept in the state and the
// settings, told in balloons.
class DeviceEvents {
 public:
  DeviceEvents(const TrayServices& services, std::shared_ptr<SharedConfig> config,
               std::shared_ptr<CommandQueue> command_queue, TrayState& state,
               DeviceSettingsEditor& settings, TrayIconHandle& icon, UpdateNotifications& updates);

  // A new firmware version is saved, shown in the title and checked for updates.
  void set_client_version(const std::string& ver);
  void on_device_event(DeviceEventKind kind, const DeviceEventValue& value);
  void on_touch_cal_event(const std::string& status);
  void on_weather_location_status(const std::string& status, const std::string& message);
  // Starts or stops the log file; a failure is told in a balloon.
  void apply_save_logs(bool on);
  // True when connected; otherwise a balloon says the action cannot run.
  bool require_connected(const std::string& action);
  void on_calibrate_touch();
  void on_reset_touch_calibration();

 private:
  const TrayServices& _services;
  std::shared_ptr<SharedConfig> _config;
  std::shared_ptr<CommandQueue> _command_queue;
  TrayState& _state;
  DeviceSettingsEditor& _settings;
  TrayIconHandle& _icon;
  UpdateNotifications& _updates;
};

}  // namespace pelorin
