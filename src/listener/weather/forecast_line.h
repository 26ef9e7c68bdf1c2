#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <string_view>

namespace pelorin {

inline constexpr double WEATHER_LOOK_AHEAD_HOURS = 3.0;
inline constexpr int DEFAULT_PRESSURE_HPA = 1013;
// Forecast numbers beyond this magnitude are refused: no weather value comes near it, and the
// text of a huge one would swamp the line.
inline constexpr double FORECAST_VALUE_LIMIT = 1.0e6;

inline constexpr std::array<const char*, 7> DAY_NAMES = {"Mon", "Tue", "Wed", "Thu",
                                                         "Fri", "Sat", "Sun"};

// Short text of a WMO weather interpretation code; "Fair" for a code without one.
std::string wmo_text(long long code);

// Number forms of the line: one decimal and no decimals are correctly rounded from the double
// (ties to even, "-0.0" and "-0" keep the sign); truncated cuts toward zero.
std::string one_decimal(double value);
std::string no_decimals(double value);
std::string truncated(double value);

// GET address of the forecast for the coordinates, the query in its fixed order.
std::string forecast_url(std::string_view base_url, double latitude, double longitude);

// Values 2 to 22 of the WEATHER line, computed from the forecast answer. Throws WeatherError
// when a required member is missing, null or of the wrong kind.
using ForecastValues = std::array<std::string, 21>;
ForecastValues forecast_values(const nlohmann::json& answer);
// The same from the body text (JSON failures throw JsonTextError).
ForecastValues forecast_values_from_text(std::string_view body);

// "WEATHER:" and the city label and the 21 values joined by "|".
std::string weather_line(std::string_view city_label, const ForecastValues& values);

}  // namespace pelorin
