#include "tray_app/production_services.h"

#include "config_mgr/autostart.h"
#include "config_mgr/config_store.h"
#include "listener/link/serial_ports.h"
#include "listener/link/session_loop.h"
#include "listener/media/media_keys.h"
#include "listener/media/media_sampler.h"
#include "listener/metrics/background_sampler.h"
#include "listener/metrics/resource_sampler.h"
#include "listener/metrics/system_info_sampler.h"
#include "listener/metrics/volume_controller.h"
#include "listener/weather/weather_sampler.h"
#include "platform/autostart.h"
#include "platform/shell.h"
#include "tray_app/rotating_log_file.h"
#include "tray_app/status_icon.h"
#include "tray_app/weather_sampler_locations.h"

namespace pelorin {

SupervisorParts build_production_parts(const std::shared_ptr<SharedConfig>& config,
                                       LocationStatusCallback on_location_status) {
  SupervisorParts parts;
  const std::optional<Config> estimate = config->get("estimate_temps");
  auto sampler = BackgroundSampler::create(estimate && config_truth(*estimate));
  sampler->start();
  auto media = std::make_shared<MediaSampler>();
  media->start();
  auto weather = std::make_shared<WeatherSampler>(config, std::move(on_location_status));
  parts.deps.keyboard = make_media_keys();
  parts.deps.volume = std::make_shared<VolumeController>();
  parts.deps.resources = std::make_shared<ResourceSampler>();
  parts.deps.sampler = sampler;
  parts.deps.system_info = std::make_shared<SystemInfoSampler>();
  parts.deps.weather = weather;
  parts.deps.media = media;
  parts.weather_locations = std::make_shared<WeatherSamplerLocations>(weather);
  parts.stop_samplers = [sampler, media] {
    sampler->stop();
    media->stop();
  };
  return parts;
}

TrayServices production_services(std::function<void(bool)> setup_file_logging) {
  TrayServices s;
  s.load_config = [] { return SharedConfig::load(); };
  s.build_parts = build_production_parts;
  s.list_ports = [] { return list_com_ports(); };
  s.auto_detect_port = [] { return auto_detect_esp32_port(); };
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
  s.open_data_folder = [] {
    auto shell = platform::make_shell();
    open_data_folder(*shell, [] { return get_user_data_dir(); });
  };
  s.open_url = [](const std::string& url) { return platform::make_shell()->open(url); };
  s.setup_file_logging = std::move(setup_file_logging);
  s.time_stamp = [] { return local_time_stamp(); };
  s.waiter = std::make_shared<RealWaiter>();
  return s;
}

}  // namespace pelorin
