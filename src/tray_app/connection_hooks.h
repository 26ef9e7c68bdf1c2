#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/command_queue.h"
#include "listener/link/supervisor.h"
#include "tray_app/device_settings_editor.h"
#include "tray_app/tray_icon_handle.h"
#include "tray_app/tray_services.h"
#include "tray_app/tray_state.h"

namespace pelorin {

// The supervisor's status changes as the tray takes them: the state, the icon and its title,
// the log lines, and the settings pushed when a session starts.
class ConnectionHooks : public SupervisorHooks {
 public:
  ConnectionHooks(const TrayServices& services, std::shared_ptr<CommandQueue> command_queue,
                  TrayState& state, TrayIconHandle& icon, DeviceSettingsEditor& settings);

  // Sets the state and port, then the icon's picture, title and menu.
  void update_tray_state(ConnectionState state,
                         const std::optional<std::string>& port = std::nullopt);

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
  // The board said REQ:INIT: it may have rebooted with its own defaults.
  void on_board_init();

 private:
  const TrayServices& _services;
  std::shared_ptr<CommandQueue> _command_queue;
  TrayState& _state;
  TrayIconHandle& _icon;
  DeviceSettingsEditor& _settings;
};

}  // namespace pelorin
