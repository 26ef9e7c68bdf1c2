#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "listener/weather/location.h"

namespace pelorin {

inline constexpr int CITY_SEARCH_SIZE = 10;
inline constexpr const char* CITY_SEARCH_LANGUAGE = "en";
inline constexpr std::size_t CITY_LABEL_LENGTH = 20;

// The first value of the WEATHER line for a place name: cut to 20 characters, reduced to
// ASCII, stripped of "|".
std::string city_label(std::string_view name);

// GET address of a city search, the query form-encoded in its fixed order.
std::string geocoding_url(std::string_view base_url, std::string_view city);
// The matches of a search answer in the service's order; no "results" member means none.
// Throws WeatherError for a result without coordinates, JsonTextError for a broken body.
std::vector<Location> parse_locations(std::string_view body, std::string_view city);

std::string geolocation_url(std::string_view base_url);

// What the IP-geolocation service reports. Coordinates come as numbers or as numeric text.
struct DetectedLocation {
  std::string city;  // empty when missing or null
  double latitude = 0.0;
  double longitude = 0.0;
};
// Throws WeatherError("The location service returned no coordinates.") when either coordinate
// is missing.
DetectedLocation parse_geolocation(std::string_view body);

}  // namespace pelorin
