/*
 * Fills a table of callables through which the tray reaches the settings store, serial ports,
 * session loop, update check and desktop. Building the table only stores these callables; the work
 * behind each one happens when the tray calls it, and a failure there surfaces at that call. The
 * one longer step turns the session's parts into the form the supervisor takes.
 */
#include "tray_app/production_services.h"

#include "config_mgr/autostart.h"
#include "config_mgr/config_store.h"
#include "config_mgr/host_settings.h"
#include "listener/link/serial_ports.h"
#include "listener/link/session_loop.h"
#include "listener/parts/session_parts.h"
#include "platform/autostart.h"
#include "platform/shell.h"
#include "tray_app/rotating_log_file.h"
#include "tray_app/status_icon.h"
#include "tray_app/weather_sampler_locations.h"

namespace pelorin {

namespace {

// Where the tray's menu sets a city.
constexpr const char* WEATHER_LOCATION_HINT = "Use Device Settings > Set Weather Location";

// The session's collaborators as both programs build them, with the tray's settings and its
// location status callback.
SupervisorParts start_tray_parts(const std::shared_ptr<SharedConfig>& config,
                                 LocationStatusCallback on_location_status) {
  SessionPartsOptions options;
  // Read from the config each time the parts are built, so this line sees the value stored at that
  // moment.
  options.estimate_temps = stored_estimate_temps(*config);
  options.config = config;
  options.on_location_status = std::move(on_location_status);
  options.location_hint = WEATHER_LOCATION_HINT;
  SessionParts started = start_session_parts(options);
  SupervisorParts parts;
  parts.deps = started.deps;
  parts.weather_locations = std::make_shared<WeatherSamplerLocations>(started.weather);
  // Handed on and not called here, so stopping the samplers is left to whoever holds the returned
  // parts.
  parts.stop_samplers = started.stop;
  return parts;
}

}  // namespace

TrayServices production_services(std::function<std::string(bool)> setup_file_logging) {
  TrayServices s;
  s.load_config = [] { return SharedConfig::load(); };
  s.build_parts = start_tray_parts;
  s.list_ports = [] { return list_com_ports(); };
  s.auto_detect_port = [] { return auto_detect_esp32_port(); };
  // The baud rate is fixed here; callers choose only the port and the timeout.
  s.open_serial = [](const std::string& port, double timeout) {
    return open_serial(port, BAUD_RATE, timeout);
  };
  s.run_session = [](platform::SerialPort& ser, const SessionDeps& deps, const Event* stop,
                     const Event* reconnect) { run_session(ser, deps, stop, reconnect); };
  s.check_for_updates = [](const std::string& host, const std::optional<std::string>& client) {
    return check_for_updates(host, client);
  };
  s.icon_image = [](ConnectionState state, const std::string& port) {
    return create_tray_icon_image(state, port);
  };
  s.is_autostart_configured = [] { return is_autostart_configured(); };
  s.set_autostart = [](bool enable) { return set_autostart(enable); };
  s.autostart_label = [] { return platform::autostart_menu_label(); };
  // The folder is passed as a function, so its path is looked up during the call and not when the
  // table is built.
  s.open_data_folder = [] {
    auto shell = platform::make_shell();
    open_data_folder(*shell, [] { return get_user_data_dir(); });
  };
  s.open_url = [](const std::string& url) { return platform::make_shell()->open(url); };
  s.setup_file_logging = std::move(setup_file_logging);
  s.time_stamp = [] { return local_time_stamp(); };
  // The caller owns the returned watch, which lasts as long as that pointer is kept.
  s.watch_system = [](Supervisor& supervisor, const std::string& port) {
    return std::make_unique<SupervisorWatch>(supervisor, port);
  };
  return s;
}

}  // namespace pelorin
