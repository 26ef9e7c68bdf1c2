#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "listener/weather/forecast_line.h"
#include "listener/weather/location_lookup.h"

// Forecast, city-search and geolocation bodies are outside input: any bytes may fail, none may
// crash or hang.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  try {
    const pelorin::ForecastValues values = pelorin::forecast_values_from_text(body);
    static_cast<void>(pelorin::weather_line(pelorin::city_label(body.substr(0, 64)), values));
  } catch (const std::exception&) {
  }
  try {
    static_cast<void>(pelorin::parse_locations(body, "fuzz"));
  } catch (const std::exception&) {
  }
  try {
    static_cast<void>(pelorin::parse_geolocation(body));
  } catch (const std::exception&) {
  }
  return 0;
}
