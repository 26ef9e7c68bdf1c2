/*
 * Adapts the weather sampler to the interface the prompt uses by passing both calls straight on,
 * and shares its ownership so that a running search keeps the sampler alive.
 */
#pragma once

#include <memory>

#include "listener/weather/weather_sampler.h"
#include "tray_app/weather_prompt_logic.h"

namespace pelorin {

// The weather sampler as the prompt sees it.
class WeatherSamplerLocations : public WeatherLocations {
 public:
  // The sampler must not be null, as both calls go through it.
  explicit WeatherSamplerLocations(std::shared_ptr<WeatherSampler> sampler)
      : _sampler(std::move(sampler)) {}
  std::vector<Location> find_locations(const std::string& city) override {
    return _sampler->find_locations(city);
  }
  void set_location(const Location& location) override { _sampler->set_location(location); }

 private:
  std::shared_ptr<WeatherSampler> _sampler;
};

}  // namespace pelorin
