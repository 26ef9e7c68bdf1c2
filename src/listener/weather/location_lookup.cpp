/*
 * Builds the request addresses for a city search and an IP-address lookup, and turns the JSON
 * answers into places with checked coordinates. It sends nothing itself: a caller fetches the
 * address and hands the body back. Either parser first checks the shape of the answer, then passes
 * the coordinates through one shared check that yields a finite number within limits or throws
 * WeatherError. Names take a separate path: a match gets a readable name for messages and
 * settings, and city_label shortens such a name for the WEATHER line. No state is kept between
 * calls.
 */
#include "listener/weather/location_lookup.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "common/json_text.h"
#include "common/number_text.h"
#include "listener/roles/formatting.h"
#include "listener/weather/query_encoding.h"
#include "listener/weather/weather_error.h"

namespace pelorin {
namespace {

using nlohmann::json;

constexpr const char* NO_COORDINATES = "The location service returned no coordinates.";
constexpr double LATITUDE_LIMIT_DEGREES = 90.0;
constexpr double LONGITUDE_LIMIT_DEGREES = 180.0;

// A coordinate given as a number or as text holding a decimal number, within -limit to limit
// degrees: anything else is a failed lookup, not a place to ask the forecast for.
double coordinate(const json& value, const char* name, double limit, const char* source) {
  // Stays empty for null, a boolean, an array or an object, so that the one test below refuses
  // these together with NaN and infinity.
  std::optional<double> number;
  if (value.is_number()) {
    number = value.get<double>();
  } else if (value.is_string()) {
    number = parse_decimal(value.get_ref<const std::string&>());
  }
  if (!number || !std::isfinite(*number)) {
    throw WeatherError(std::string("The ") + name + " " + source + " is not a number.");
  }
  // The limits themselves pass: a latitude of 90 is accepted, 90.5 throws. NaN must be gone by
  // now, because it compares false on both sides and would slip through.
  if (*number < -limit || *number > limit) {
    throw WeatherError(std::string("The ") + name + " " + format_shortest(*number) + " " + source +
                       " is out of range.");
  }
  return *number;
}

double latitude(const json& value, const char* source) {
  return coordinate(value, "latitude", LATITUDE_LIMIT_DEGREES, source);
}

double longitude(const json& value, const char* source) {
  return coordinate(value, "longitude", LONGITUDE_LIMIT_DEGREES, source);
}

// A text member that is present and not empty.
std::optional<std::string> text_member(const json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) {
    return std::nullopt;
  }
  const json& value = *found;
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return value.get<std::string>();
}

std::string display_name(const json& result, std::string_view city) {
  std::vector<std::string> parts;
  const auto name = result.find("name");
  // The searched text stands in only when the member is absent; a null or empty name is left out,
  // and the result then starts with the region or country.
  if (name == result.end()) {
    parts.emplace_back(city);
  } else if (auto text = text_member(result, "name")) {
    parts.push_back(*text);
  }
  for (const char* key : {"admin1", "country"}) {
    if (auto text = text_member(result, key)) {
      parts.push_back(*text);
    }
  }
  std::string joined;
  std::vector<std::string> seen;
  for (const std::string& part : parts) {
    // Compares with the parts kept so far, not just the last: name "Berlin", admin1 "Berlin" and
    // country "Germany" give "Berlin, Germany".
    if (part.empty() || std::find(seen.begin(), seen.end(), part) != seen.end()) {
      continue;
    }
    seen.push_back(part);
    if (!joined.empty()) {
      joined += ", ";
    }
    joined += part;
  }
  return joined;
}

}  // namespace

std::string city_label(std::string_view name) {
  std::string label = to_clean_ascii(sanitize_field(name, CITY_LABEL_LENGTH));
  // The bar separates the values of the WEATHER line, so one left in the label would shift the
  // values after it.
  std::erase(label, '|');
  return label;
}

std::string geocoding_url(std::string_view base_url, std::string_view city) {
  return std::string(base_url) + "/v1/search?" +
         form_query({{"name", std::string(city)},
                     {"count", std::to_string(CITY_SEARCH_SIZE)},
                     {"language", CITY_SEARCH_LANGUAGE},
                     {"format", "json"}});
}

std::vector<Location> parse_locations(std::string_view body, std::string_view city) {
  const json answer = parse_json_text(body);
  if (!answer.is_object()) {
    throw WeatherError("The city search returned an unexpected answer.");
  }
  std::vector<Location> locations;
  const auto results = answer.find("results");
  if (results == answer.end() || results->is_null()) {
    return locations;
  }
  if (!results->is_array()) {
    throw WeatherError("The city search returned an unexpected answer.");
  }
  for (const json& result : *results) {
    // Must come before the lookups by key below: operator[] on a const json object has undefined
    // behaviour for a missing key. One bad match fails the whole search.
    if (!result.is_object() || !result.contains("latitude") || !result.contains("longitude")) {
      throw WeatherError("The city search returned a place without coordinates.");
    }
    Location location;
    location.name = display_name(result, city);
    location.latitude = latitude(result["latitude"], "of a match");
    location.longitude = longitude(result["longitude"], "of a match");
    locations.push_back(std::move(location));
  }
  return locations;
}

std::string geolocation_url(std::string_view base_url) {
  return std::string(base_url) + "/v1/ip/geo.json";
}

DetectedLocation parse_geolocation(std::string_view body) {
  const json answer = parse_json_text(body);
  if (!answer.is_object() || !answer.contains("latitude") || !answer.contains("longitude")) {
    throw WeatherError(NO_COORDINATES);
  }
  DetectedLocation detected;
  detected.latitude = latitude(answer["latitude"], "from the location service");
  detected.longitude = longitude(answer["longitude"], "from the location service");
  const auto city = answer.find("city");
  // The city is optional: without a text here the coordinates still count.
  if (city != answer.end() && city->is_string()) {
    detected.city = city->get<std::string>();
  }
  return detected;
}

}  // namespace pelorin
