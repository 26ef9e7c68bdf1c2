#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/command_queue.h"
#include "common/event.h"
#include "listener/link/supervisor.h"
#include "tray_app/device_events.h"
#include "tray_app/device_settings_editor.h"
#include "tray_app/menu_model.h"
#include "tray_app/tray_connection.h"
#include "tray_app/tray_icon.h"
#include "tray_app/tray_icon_handle.h"
#include "tray_app/tray_menu.h"
#include "tray_app/tray_services.h"
#include "tray_app/tray_state.h"
#include "tray_app/update_notifications.h"

namespace pelorin {

// The tray application: owns its parts and hands each call to the part that does it. The
// state (TrayState) and the device settings (DeviceSettingsEditor) are kept apart from what
// changes them: the board's reports (DeviceEvents), the menu (TrayMenu), the update checks
// (UpdateNotifications) and TrayConnection, which runs the supervisor on its thread and takes
// its status changes (ConnectionHooks). Build it with std::make_shared: worker
// threads and prompt windows keep it alive while they run.
class PelorinTrayApp : public std::enable_shared_from_this<PelorinTrayApp> {
 public:
  using Snapshot = TraySnapshot;

  explicit PelorinTrayApp(TrayServices services);

  // Starts the supervisor, then runs the icon on this thread until Exit; joins the supervisor.
  void run(TrayHost& host);
  void worker_loop() { _connection.worker_loop(); }

  void send_device_command(const std::string& cmd) { _command_queue->put(cmd); }
  void sync_device_settings() { _settings.push_all(); }
  std::string get_status_text() const { return _state.status_text(); }
  std::string title() const { return _state.title(); }
  void update_tray_state(ConnectionState state,
                         const std::optional<std::string>& port = std::nullopt) {
    _connection.update_tray_state(state, port);
  }
  void on_reconnect_clicked() { _connection.on_reconnect_clicked(); }
  void on_exit() { _connection.on_exit(); }

  // Device events and notifications.
  void set_client_version(const std::string& ver) { _events.set_client_version(ver); }
  void on_device_event(DeviceEventKind kind, const DeviceEventValue& value) {
    _events.on_device_event(kind, value);
  }
  void on_weather_location_status(const std::string& status, const std::string& message) {
    _events.on_weather_location_status(status, message);
  }
  void notify(const std::string& title, const std::string& message) {
    _icon.notify(title, message);
  }
  void on_calibrate_touch() { _events.on_calibrate_touch(); }
  void on_reset_touch_calibration() { _events.on_reset_touch_calibration(); }

  // Menu.
  std::vector<MenuItem> build_menu_items() { return _menu.build_menu_items(); }
  bool is_demo_active() const { return _state.demo_active(); }
  void on_set_weather_location() { _menu.on_set_weather_location(); }

  // Update checks.
  void run_update_check(bool manual = false) { _updates.run_update_check(manual); }
  void on_host_update_clicked() { _updates.on_host_update_clicked(); }
  void on_firmware_update_clicked() { _updates.on_firmware_update_clicked(); }
  void on_check_updates_clicked() { _updates.on_check_updates_clicked(); }
  std::string update_summary(const UpdateInfo& info) const { return _updates.update_summary(info); }

  // Read-only views for the renderer and tests.
  Snapshot snapshot() const;
  const std::shared_ptr<CommandQueue>& command_queue() const { return _command_queue; }
  const Event& stop_event() const { return _connection.stop_event(); }
  const Event& reconnect_event() const { return _connection.reconnect_event(); }
  // For the hot-plug and power notices (wake, suspend, resume), from any thread.
  Supervisor& supervisor() { return _connection.supervisor(); }
  // Sets the icon by hand, for a renderer driven without run().
  void attach_icon(std::shared_ptr<TrayIcon> icon) { _icon.attach(std::move(icon)); }

 private:
  // The parts are built in this order and destroyed in the reverse one: the connection first,
  // so that its thread has ended before anything it calls goes.
  TrayServices _services;
  std::shared_ptr<SharedConfig> _config;
  std::shared_ptr<CommandQueue> _command_queue = std::make_shared<CommandQueue>();
  TrayState _state;
  TrayIconHandle _icon;
  DeviceSettingsEditor _settings;
  UpdateNotifications _updates;
  DeviceEvents _events;
  TrayMenu _menu;
  TrayConnection _connection;
};

}  // namespace pelorin
