#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/event.h"
#include "config_mgr/shared_config.h"
#include "listener/link/session_deps.h"
#include "listener/link/supervisor_watch.h"
#include "platform/serial_port.h"
#include "tray_app/rgba_image.h"
#include "tray_app/status_state.h"
#include "tray_app/weather_prompt_logic.h"
#include "update_checker/update_checker.h"

namespace pelorin {

// The samplers the supervisor builds once at its start, and how to stop them.
struct SupervisorParts {
  // keyboard, volume, resources, sampler, system_info, weather and media filled in; the
  // supervisor adds the callbacks and the command queue.
  SessionDeps deps;
  std::shared_ptr<WeatherLocations> weather_locations;
  // Stops the background sampler, then the media sampler.
  std::function<void()> stop_samplers;
};

using LocationStatusCallback =
    std::function<void(const std::string& status, const std::string& message)>;

// Everything the tray application takes from outside; production_services() gives the real
// ones, tests replace members.
struct TrayServices {
  std::function<std::shared_ptr<SharedConfig>()> load_config;
  std::function<SupervisorParts(const std::shared_ptr<SharedConfig>&, LocationStatusCallback)>
      build_parts;
  std::function<std::vector<platform::PortInfo>()> list_ports;
  std::function<std::optional<std::string>()> auto_detect_port;
  std::function<std::unique_ptr<platform::SerialPort>(const std::string& port, double timeout)>
      open_serial;
  std::function<void(platform::SerialPort&, const SessionDeps&, const Event*, const Event*)>
      run_session;
  std::function<std::optional<UpdateInfo>(const std::string& host,
                                          const std::optional<std::string>& client)>
      check_for_updates;
  std::function<RgbaImage(ConnectionState state, const std::string& port)> icon_image;
  std::function<bool()> is_autostart_configured;
  std::function<bool(bool)> set_autostart;
  std::function<const char*()> autostart_label;
  std::function<void()> open_data_folder;
  std::function<bool(const std::string& url)> open_url;
  // Returns why the log could not be started, or nothing.
  std::function<std::string(bool)> setup_file_logging;
  std::function<std::string()> time_stamp;
  // Hot-plug and sleep notices for the supervisor, watching the named port ("" for automatic
  // detection); absent: the back-off alone.
  std::function<std::unique_ptr<SupervisorWatch>(Supervisor&, const std::string& port)>
      watch_system;
  // The supervisor's waits; absent: the real clock.
  std::shared_ptr<Clock> clock;
};

}  // namespace pelorin
