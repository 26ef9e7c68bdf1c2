#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/command_queue.h"
#include "common/event.h"
#include "listener/link/supervisor.h"
#include "tray_app/menu_model.h"
#include "tray_app/settings_descriptor.h"
#include "tray_app/status_state.h"
#include "tray_app/tray_icon.h"
#include "tray_app/tray_services.h"

namespace pelorin {

// The supervisor's settle, no-port wait and back-off are in listener/link/supervisor.h.
inline constexpr double SUPERVISOR_READ_TIMEOUT_SECONDS = 0.02;

// True for http and https addresses, the only download addresses handed to the desktop.
bool is_web_address(const std::string& url);

// The tray application: device settings, connection state, the command queue and the two
// events; the supervisor thread "SerialDaemon", whose status changes become the tray's state,
// icon and lines; menu, device events, notifications and update checks. Shared fields are
// guarded by one lock and copied out whole. Build it with std::make_shared: worker threads keep
// it alive while they run.
class PelorinTrayApp : public std::enable_shared_from_this<PelorinTrayApp>,
                       private SupervisorHooks {
 public:
  explicit PelorinTrayApp(TrayServices services);
  ~PelorinTrayApp() override;
  PelorinTrayApp(const PelorinTrayApp&) = delete;
  PelorinTrayApp& operator=(const PelorinTrayApp&) = delete;

  // Starts the supervisor, then runs the icon on this thread until Exit; joins the supervisor.
  void run(TrayHost& host);
  void worker_loop();

  void send_device_command(const std::string& cmd);
  void sync_device_settings();
  std::string get_status_text() const;
  std::string title() const;
  void update_tray_state(ConnectionState state,
                         const std::optional<std::string>& port = std::nullopt);
  void on_reconnect_clicked();
  void on_exit();

  // Device events and notifications.
  void set_client_version(const std::string& ver);
  void on_device_event(DeviceEventKind kind, const DeviceEventValue& value);
  void on_weather_location_status(const std::string& status, const std::string& message);
  void notify(const std::string& title, const std::string& message);
  bool require_connected(const std::string& action);
  void on_calibrate_touch();
  void on_reset_touch_calibration();
  void on_touch_cal_event(const std::string& status);

  // Menu.
  std::vector<MenuItem> build_menu_items();
  using Action = std::function<void(const MenuItem&)>;
  using Predicate = std::function<bool()>;
  Action on_select_screen(int screen_id);
  // Chooses the value of a number or colour setting: stores, saves and pushes it.
  Action on_select_setting(DeviceSetting setting, SettingValue value);
  Action on_select_port(std::string port_name);
  Predicate is_screen_selected(int screen_id);
  Predicate is_setting_selected(DeviceSetting setting, SettingValue value);
  Predicate is_port_selected(std::string port_name);
  void on_toggle_demo();
  void on_toggle_screen_rotation();
  void on_toggle_save_logs();
  void on_toggle_autostart();
  void on_open_folder();
  bool is_demo_active() const;
  bool is_screen_rotated() const;
  bool is_save_logs_checked() const;
  bool is_autostart_checked() const;
  void on_set_weather_location();

  // Update checks.
  void run_update_check(bool manual = false);
  void show_update_notification(const std::string& summary);
  void on_host_update_clicked();
  void on_firmware_update_clicked();
  void on_check_updates_clicked();
  std::string update_summary(const UpdateInfo& info) const;

  // Read-only views for the renderer and tests.
  struct Snapshot {
    ConnectionState current_state = ConnectionState::disconnected;
    std::optional<std::string> connected_port;
    std::vector<platform::PortInfo> detected_ports;
    bool demo_active = false;
    int demo_interval = 0;
    std::optional<int> current_screen_id;
    int brightness = 0;
    std::string bg_color;
    std::string led_color;
    bool save_logs = false;
    bool rotate_180 = false;
    std::string client_version;
    std::optional<UpdateInfo> update_info;
  };
  Snapshot snapshot() const;
  const std::shared_ptr<CommandQueue>& command_queue() const { return _command_queue; }
  const std::shared_ptr<SharedConfig>& config() const { return _config; }
  const Event& stop_event() const { return _stop_event; }
  const Event& reconnect_event() const { return _reconnect_event; }
  // For the hot-plug and power notices (wake, suspend, resume), from any thread.
  Supervisor& supervisor() { return *_supervisor; }
  std::shared_ptr<WeatherLocations> weather_sampler() const;
  // Sets the icon by hand, for a renderer driven without run().
  void attach_icon(std::shared_ptr<TrayIcon> icon);

 private:
  std::shared_ptr<TrayIcon> _icon_copy() const;
  void _refresh();
  void _start_update_thread(const char* name, bool manual);
  SupervisorServices _supervisor_services();
  // The supervisor's status changes.
  void on_no_port(bool tell) override;
  void on_port_found(const std::string& port) override;
  void on_listing_failed(const std::string& failure) override;
  void on_listing_restored() override;
  void on_attempt(const std::string& port, bool tell) override;
  void on_connected(const std::string& port) override;
  void on_lost(const LostAttempt& lost) override;
  void on_reconnect_requested(double wait_seconds) override;
  void on_suspended() override;
  void on_resumed() override;
  void _print(const std::string& line) const;
  std::string _title_locked() const;
  std::string _status_text_locked() const;
  SettingValue _setting(DeviceSetting setting) const;
  // Sets the field, then saves it in the settings.
  void _keep_setting(DeviceSetting setting, const SettingValue& value);
  bool _flag(DeviceSetting setting) const;
  // Flips a flag setting and keeps it; the new value.
  bool _toggle_flag(DeviceSetting setting);
  void _open_download(const std::string& chosen, const std::string& fallback,
                      const std::string& message);

  TrayServices _services;
  std::shared_ptr<SharedConfig> _config;
  std::shared_ptr<CommandQueue> _command_queue = std::make_shared<CommandQueue>();
  Event _stop_event;
  Event _reconnect_event;

  mutable std::mutex _mutex;  // guards every field below
  ConnectionState _current_state = ConnectionState::disconnected;
  std::optional<std::string> _connected_port;
  std::vector<platform::PortInfo> _detected_ports;
  bool _demo_active = false;
  std::optional<int> _current_screen_id;
  std::array<SettingValue, DEVICE_SETTING_COUNT> _settings;  // in the order of DEVICE_SETTINGS
  std::string _client_version;
  std::optional<UpdateInfo> _update_info;
  std::shared_ptr<TrayIcon> _icon;
  std::shared_ptr<WeatherLocations> _weather_sampler;
  std::uint64_t _last_settings_line = 0;  // the queue's number of the last settings line pushed

  std::unique_ptr<Supervisor> _supervisor;  // after the events it watches
  std::thread _worker_thread;
};

}  // namespace pelorin
