#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/command_queue.h"
#include "config_mgr/shared_config.h"
#include "tray_app/device_events.h"
#include "tray_app/device_settings_editor.h"
#include "tray_app/menu_model.h"
#include "tray_app/tray_connection.h"
#include "tray_app/tray_icon_handle.h"
#include "tray_app/tray_services.h"
#include "tray_app/tray_state.h"
#include "tray_app/update_notifications.h"

namespace pelorin {

// The tray's menu: built afresh from the state at every opening, and what its entries do.
class TrayMenu {
 public:
  // The parts the menu drives; all outlive it.
  struct Parts {
    TrayState& state;
    DeviceSettingsEditor& settings;
    TrayIconHandle& icon;
    DeviceEvents& events;
    UpdateNotifications& updates;
    TrayConnection& connection;
  };
  using Action = std::function<void(const MenuItem&)>;
  using Predicate = std::function<bool()>;

  TrayMenu(const TrayServices& services, std::shared_ptr<SharedConfig> config,
           std::shared_ptr<CommandQueue> command_queue, Parts parts, TrayOwner owner);

  std::vector<MenuItem> build_menu_items();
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
  void on_set_weather_location();

 private:
  std::vector<MenuItem> _port_items(const std::vector<platform::PortInfo>& ports,
                                    const TraySnapshot& s);
  std::vector<MenuItem> _device_settings_items();
  std::vector<MenuItem> _update_items(const TraySnapshot& s);

  const TrayServices& _services;
  std::shared_ptr<SharedConfig> _config;
  std::shared_ptr<CommandQueue> _command_queue;
  Parts _parts;
  TrayOwner _owner;
};

}  // namespace pelorin
