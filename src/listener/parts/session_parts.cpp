/*
 * Builds and starts the collaborators that outlast a single connection and ties their shutdown to
 * one shared RunningSamplers. Each part that needs stopping is stored there as it is made, so its
 * destructor cleans up if a later step throws. On success the returned stop function shares
 * ownership of the same object.
 */
#include "listener/parts/session_parts.h"

#include <mutex>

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

// The threads that run for the whole program; stopped once, in this order.
class RunningSamplers {
 public:
  RunningSamplers() = default;
  RunningSamplers(const RunningSamplers&) = delete;
  RunningSamplers& operator=(const RunningSamplers&) = delete;
  ~RunningSamplers() { stop(); }

  void stop() {
    // Explicit stop and destruction both come here; call_once lets one of them do the work, and a
    // concurrent caller waits until it has finished.
    std::call_once(_stopped, [this] {
      if (sampler) {
        sampler->stop();
      }
      if (media) {
        media->stop();
      }
      if (hw_monitor) {
        hw_monitor->close();  // a second close does nothing
      }
      if (weather) {
        weather->stop();
      }
    });
  }

  // Each pointer stays null until its part is made, which is why stop() tests them one by one. The
  // sensor reader is set only with warn_about_sensors.
  std::shared_ptr<HardwareMonitor> hw_monitor;
  std::shared_ptr<MediaSampler> media;
  std::shared_ptr<BackgroundSampler> sampler;
  std::shared_ptr<WeatherSampler> weather;

 private:
  std::once_flag _stopped;
};

}  // namespace

SessionParts start_session_parts(const SessionPartsOptions& options) {
  auto running = std::make_shared<RunningSamplers>();
  if (options.warn_about_sensors) {
    running->hw_monitor = std::make_shared<HardwareMonitor>();
    HardwareMonitor::warn_if_sensors_unavailable(*running->hw_monitor, options.estimate_temps);
  }
  auto process_monitor = std::make_shared<ProcessMonitor>();
  running->media = std::make_shared<MediaSampler>();
  running->media->start();
  running->sampler = std::make_shared<BackgroundSampler>(running->hw_monitor, process_monitor,
                                                         platform::make_system_counters());
  // Set before start(), so the sampler begins with the right setting.
  running->sampler->estimate_temps = options.estimate_temps;
  running->sampler->start();

  SessionParts parts;
  parts.deps.keyboard = make_media_keys();
  parts.deps.volume = std::make_shared<VolumeController>();
  parts.deps.resources = std::make_shared<ResourceSampler>();
  parts.deps.sampler = running->sampler;
  parts.deps.system_info = std::make_shared<SystemInfoSampler>();
  WeatherServices weather_services;
  weather_services.location_hint = options.location_hint;
  parts.weather = std::make_shared<WeatherSampler>(options.config, options.on_location_status,
                                                   std::move(weather_services));
  parts.deps.weather = parts.weather;
  // The same object is reachable through parts and running; this share lets stop() reach it.
  running->weather = parts.weather;
  parts.deps.media = running->media;
  // The captured pointer keeps the samplers alive as long as any copy of this function exists,
  // even if the other members are gone.
  parts.stop = [running] { running->stop(); };
  return parts;
}

}  // namespace pelorin
