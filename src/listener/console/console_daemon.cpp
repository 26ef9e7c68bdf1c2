#include "console_daemon.h"

#include <iostream>
#include <memory>

#include "common/event.h"
#include "common/line_printer.h"
#include "common/trace.h"
#include "listener/console/facility_check.h"
#include "listener/console/interrupt_watcher.h"
#include "listener/console/reconnect_loop.h"
#include "listener/link/serial_ports.h"
#include "listener/media/media_keys.h"
#include "listener/media/media_sampler.h"
#include "listener/metrics/background_sampler.h"
#include "listener/metrics/hardware_monitor.h"
#include "listener/metrics/process_monitor.h"
#include "listener/metrics/resource_sampler.h"
#include "listener/metrics/system_info_sampler.h"
#include "listener/metrics/volume_controller.h"
#include "listener/weather/weather_sampler.h"
#include "platform/system_counters.h"

namespace pelorin {
namespace {

// The samplers that live for the whole run; the final clean-up stops whatever was started,
// also when the start-up itself fails half-way.
struct Samplers {
  std::shared_ptr<HardwareMonitor> hw_monitor;
  std::shared_ptr<MediaSampler> media;
  std::shared_ptr<BackgroundSampler> sampler;

  Samplers() = default;
  Samplers(const Samplers&) = delete;
  Samplers& operator=(const Samplers&) = delete;
  ~Samplers() {
    if (sampler) {
      sampler->stop();
    }
    if (media) {
      media->stop();
    }
    if (hw_monitor) {
      hw_monitor->close();
    }
  }
};

std::optional<std::string> choose_port(const DaemonOptions& options) {
  try {
    auto enumerator = platform::make_port_enumerator();
    return resolve_port(*enumerator, options.port, std::cin, std::cout);
  } catch (const NoPortsError& error) {
    print_line(error.what());
  } catch (const PortPromptClosed& error) {
    print_line(error.what());
  } catch (const platform::SerialError& error) {
    print_line(std::string("Cannot list the serial ports: ") + error.what());
  }
  return std::nullopt;
}

SessionDeps build_session_deps(const Samplers& samplers) {
  SessionDeps deps;
  deps.keyboard = make_media_keys();
  deps.volume = std::make_shared<VolumeController>();
  deps.resources = std::make_shared<ResourceSampler>();
  deps.sampler = samplers.sampler;
  deps.system_info = std::make_shared<SystemInfoSampler>();
  deps.weather = std::make_shared<WeatherSampler>();
  deps.media = samplers.media;
  return deps;
}

void start_samplers(Samplers& samplers, bool estimate_temps) {
  samplers.hw_monitor = std::make_shared<HardwareMonitor>();
  HardwareMonitor::warn_if_sensors_unavailable(*samplers.hw_monitor, estimate_temps);
  auto process_monitor = std::make_shared<ProcessMonitor>();
  samplers.media = std::make_shared<MediaSampler>();
  samplers.media->start();
  samplers.sampler = std::make_shared<BackgroundSampler>(samplers.hw_monitor, process_monitor,
                                                         platform::make_system_counters());
  samplers.sampler->estimate_temps = estimate_temps;
  samplers.sampler->start();
}

}  // namespace

int run_console_daemon(const DaemonOptions& options) {
  VERBOSE.store(options.verbose);
  try {
    ensure_packages(platform_facilities());
  } catch (const MissingFacility& error) {
    print_line(error.what());
    return MISSING_FACILITY_EXIT_STATUS;
  }
  // A named port is used as given, so nothing is listed for it.
  if (resolve_port_lists_ports(options.port)) {
    print_line(std::string(PORT_LISTING_TEXT));
    print_line("");
  }
  const auto port_name = choose_port(options);
  if (!port_name) {
    return 1;
  }
  print_line("Using " + *port_name);
  print_line("");

  // From here on Ctrl-C stops the daemon in order, wherever it is.
  Event stop;
  InterruptWatcher watcher([&stop] { stop.set(); });
  Samplers samplers;
  try {
    start_samplers(samplers, options.estimate_temps);
    ReconnectLoop loop(*port_name, build_session_deps(samplers), stop,
                       real_reconnect_services(stop));
    loop.run();
  } catch (const std::exception& error) {
    print_line(std::string("Cannot start the samplers: ") + error.what());
    return 1;
  }
  return 0;
}

}  // namespace pelorin
