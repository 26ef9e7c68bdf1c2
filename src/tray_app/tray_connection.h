#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/command_queue.h"
#include "common/event.h"
#include "config_mgr/shared_config.h"
#include "listener/link/supervisor.h"
#include "tray_app/connection_hooks.h"
#include "tray_app/device_events.h"
#include "tray_app/device_settings_editor.h"
#include "tray_app/tray_icon_handle.h"
#include "tray_app/tray_services.h"
#include "tray_app/tray_state.h"
#include "tray_app/update_notifications.h"

namespace pelorin {

// The supervisor's settle, no-port wait and back-off are in listener/link/supervisor.h.
inline constexpr double SUPERVISOR_READ_TIMEOUT_SECONDS = 0.02;

// The link to the board: the supervisor on its thread "SerialDaemon" with the samplers it
// builds, its hooks, and the two events that end it or ask it to reconnect. Destroying it ends
// the thread.
class TrayConnection {
 public:
  // The parts the connection reports to; all outlive it.
  struct Parts {
    TrayState& state;
    TrayIconHandle& icon;
    DeviceSettingsEditor& settings;
    DeviceEvents& events;
    UpdateNotifications& updates;
  };

  TrayConnection(const TrayServices& services, std::shared_ptr<SharedConfig> config,
                 std::shared_ptr<CommandQueue> command_queue, Parts parts, TrayOwner owner);
  ~TrayConnection();
  TrayConnection(const TrayConnection&) = delete;
  TrayConnection& operator=(const TrayConnection&) = delete;

  // Starts the thread that runs worker_loop().
  void start();
  // Sets both events and waits for the thread.
  void stop();
  // Builds the samplers, runs the supervisor until the stop event, then stops the samplers.
  void worker_loop();
  // The session sees the request within one pass and the supervisor connects again at once.
  void request_reconnect();
  void on_reconnect_clicked();
  // Ends the supervisor and the icon's loop.
  void on_exit();
  // Sets the state and port, then the icon's picture, title and menu.
  void update_tray_state(ConnectionState state,
                         const std::optional<std::string>& port = std::nullopt) {
    _hooks.update_tray_state(state, port);
  }

  const Event& stop_event() const { return _stop_event; }
  const Event& reconnect_event() const { return _reconnect_event; }
  // For the hot-plug and power notices (wake, suspend, resume), from any thread.
  Supervisor& supervisor() { return *_supervisor; }
  std::shared_ptr<WeatherLocations> weather_sampler() const;

 private:
  SupervisorServices _supervisor_services();

  const TrayServices& _services;
  std::shared_ptr<SharedConfig> _config;
  std::shared_ptr<CommandQueue> _command_queue;
  DeviceEvents& _events;
  UpdateNotifications& _updates;
  TrayIconHandle& _icon;
  TrayOwner _owner;
  ConnectionHooks _hooks;
  Event _stop_event;
  Event _reconnect_event;
  mutable std::mutex _mutex;  // guards _weather_sampler
  std::shared_ptr<WeatherLocations> _weather_sampler;
  std::unique_ptr<Supervisor> _supervisor;  // after the events it watches
  std::thread _worker_thread;
};

}  // namespace pelorin
