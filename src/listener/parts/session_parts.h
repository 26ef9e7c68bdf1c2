#pragma once

#include <functional>
#include <memory>

#include "config_mgr/shared_config.h"
#include "listener/link/session_deps.h"
#include "listener/weather/weather_sampler.h"

namespace pelorin {

struct SessionPartsOptions {
  bool estimate_temps = false;
  // Make the sensor reader here and tell which temperatures cannot be read before sampling
  // starts (the console daemon). Otherwise the sampler makes its reader on its own thread.
  bool warn_about_sensors = false;
  // The weather sampler's settings (absent: it loads the settings file) and its location status
  // callback (absent: it prints its status lines).
  std::shared_ptr<SharedConfig> config;
  LocationCallback on_location_status;
  // How the program's user sets a weather city (see WeatherServices).
  std::string location_hint;
};

// The collaborators that live through every connection.
struct SessionParts {
  // keyboard, volume, resources, sampler, system_info, weather and media; the callbacks and
  // the command queue are the caller's.
  SessionDeps deps;
  std::shared_ptr<WeatherSampler> weather;
  // Stops the background sampler, then the media sampler, closes the sensor reader made here
  // and silences the weather sampler's workers still running. Whatever was started is also
  // stopped when the parts are destroyed; a second stop does nothing.
  std::function<void()> stop;
};

// Builds the media sampler and the background sampler and starts both, then the keyboard,
// volume, load, system information and weather collaborators. When building fails half-way,
// what was started is stopped before the failure propagates.
SessionParts start_session_parts(const SessionPartsOptions& options);

}  // namespace pelorin
