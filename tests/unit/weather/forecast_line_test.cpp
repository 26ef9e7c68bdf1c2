/*
 * Checks how a forecast answer in JSON becomes the pipe-separated weather line. Most tests load
 * the recorded Berlin answer, change one part of it and run it through forecast_values, then
 * compare single values by index, the whole line from weather_line, or the text of the
 * WeatherError. Since values are read by position, a change in the field order breaks many tests
 * at once. The remaining tests cover number formatting, weather code texts, broken JSON and the
 * request address.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "common/json_text.h"
#include "listener/weather/forecast_line.h"
#include "listener/weather/weather_error.h"
#include "unit/weather/weather_test_support.h"

namespace pelorin {
namespace {

using nlohmann::json;

// The 21 values of the recorded answer in line order, so the indexes used below can be counted
// here: 0 is 18.2, 9 is Thu, 13 is Fri, 17 is 11.8 and 20 is 12.2mm. The -0 at index 15 is
// intended: a small negative temperature keeps its sign when rounded.
constexpr const char* BERLIN_VALUES =
    "18.2|17.4|Overcast|65%|12.6km/h|0.0mm|1008hPa|22|10|Thu|Light rain|24|11|Fri|Heavy snow|-0|"
    "-4|11.8|0.0mm|4.8mm|12.2mm";

// Parses the fixture anew on each call, so a test can change its answer without touching
// another's.
json berlin() {
  return json::parse(test::read_fixture("forecast_berlin.json"));
}

std::string line_of(const json& answer) {
  return weather_line("Berlin", forecast_values(answer));
}

// Returns the message of the expected WeatherError. The marker returned after an acceptance
// differs from the empty message, which is itself an expected result in one test. Exceptions of
// other types pass through and fail the test.
std::string failure_of(const json& answer) {
  try {
    forecast_values(answer);
  } catch (const WeatherError& exc) {
    return exc.what();
  }
  ADD_FAILURE() << "forecast accepted";
  return "<accepted>";
}

TEST(ForecastLine, RecordedAnswerGivesTheExactLine) {
  EXPECT_EQ(line_of(berlin()), std::string("WEATHER:Berlin|") + BERLIN_VALUES);
}

TEST(ForecastLine, CityLabelIsTakenAsGiven) {
  EXPECT_EQ(weather_line("", forecast_values(berlin())), std::string("WEATHER:|") + BERLIN_VALUES);
}

// The target is the current time plus three hours. 14:15 gives 17:15, so the first hour not before
// it is 18:00, index 18, and 10.0 + 1.8 reads 11.8. An exact hit such as 17:00 counts. 22:30 gives
// 01:30, so 02:00 on the next day is index 26 and reads 12.6.
TEST(ForecastLine, ThreeHoursAheadTakesTheFirstHourAtOrAfterTheTarget) {
  json answer = berlin();
  // hourly temperature i is 10.0 + i / 10, so the index can be read off the value
  answer["current"]["time"] = "2024-05-01T14:15";
  EXPECT_EQ(forecast_values(answer)[17], "11.8");  // 18:00
  answer["current"]["time"] = "2024-05-01T14:00";
  EXPECT_EQ(forecast_values(answer)[17], "11.7");  // 17:00
  answer["current"]["time"] = "2024-05-01T22:30";
  EXPECT_EQ(forecast_values(answer)[17], "12.6");  // next day 02:00, across midnight
  // Seconds are optional in the time. The target becomes 17:15:30, which still leads to 18:00.
  answer["current"]["time"] = "2024-05-01T14:15:30";
  EXPECT_EQ(forecast_values(answer)[17], "11.8");
}

TEST(ForecastLine, NoHourAtOrAfterTheTargetFailsWithoutText) {
  json answer = berlin();
  // Three hours later is 00:15 on 4 May, past the last hour in the fixture. The error is thrown
  // with an empty message, unlike the malformed answers further down.
  answer["current"]["time"] = "2024-05-03T21:15";
  EXPECT_EQ(failure_of(answer), "");
}

TEST(ForecastLine, OneDayOnlyUsesTheFallbacksOfTheLaterDays) {
  json answer = berlin();
  // Cuts each daily list to today's element. The hourly list stays whole, so 11.8 survives, while
  // the two later days fall back to a label, the text of code 0, a dash for each temperature and
  // --mm for the rain.
  for (const char* key :
       {"time", "weather_code", "temperature_2m_max", "temperature_2m_min", "precipitation_sum"}) {
    answer["daily"][key] = json::array({answer["daily"][key][0]});
  }
  EXPECT_EQ(line_of(answer),
            "WEATHER:Berlin|18.2|17.4|Overcast|65%|12.6km/h|0.0mm|1008hPa|22|10|Tomorrow|Clear "
            "sky|-|-|Day+2|Clear sky|-|-|11.8|0.0mm|--mm|--mm");
}

// Absent is not the same as null: leaving out weather_code or surface_pressure gives a default,
// but setting either to null is an error, as BadAnswersFailWithAReason shows.
TEST(ForecastLine, MissingOptionalMembersUseTheirDefaults) {
  json answer = berlin();
  for (const char* key : {"weather_code", "relative_humidity_2m", "wind_speed_10m", "precipitation",
                          "surface_pressure"}) {
    answer["current"].erase(key);
  }
  // These two daily lists may be missing altogether, whereas the daily temperature and
  // precipitation lists are required.
  answer["daily"].erase("time");
  answer["daily"].erase("weather_code");
  const ForecastValues v = forecast_values(answer);
  EXPECT_EQ(v[2], "Clear sky");
  EXPECT_EQ(v[3], "0%");
  EXPECT_EQ(v[4], "0.0km/h");
  EXPECT_EQ(v[5], "0.0mm");
  EXPECT_EQ(v[6], "1013hPa");
  EXPECT_EQ(v[9], "Tomorrow");
  EXPECT_EQ(v[10], "Clear sky");
  EXPECT_EQ(v[13], "Day+2");
  EXPECT_EQ(v[14], "Clear sky");
}

// Names come from elements 1 and 2 of the list; element 0 is today and gets no name. A date that
// can't be used costs only its own label and never the forecast.
TEST(ForecastLine, DayNamesFromDatesWithFallbackForBadOnes) {
  struct Case {
    json dates;
    const char* d1;
    const char* d2;
  };
  // 6 May 2024 is a Monday, and 29 February 2024 exists because it is a leap year. 30 February and
  // month 13 have the right shape but are no dates. A number, a null, a date with a time and
  // another notation fall back as well.
  const Case cases[] = {
      {json::array({"2024-05-05", "2024-05-06", "2024-05-12"}), "Mon", "Sun"},
      {json::array({"2024-02-28", "2024-02-29", "2024-03-01"}), "Thu", "Fri"},
      {json::array({"2024-05-05", "2024-02-30", "2024-13-01"}), "Tomorrow", "Day+2"},
      {json::array({"2024-05-05", 20240506, nullptr}), "Tomorrow", "Day+2"},
      {json::array({"2024-05-05", "2024-05-06T00:00", "06.05.2024"}), "Tomorrow", "Day+2"},
      {json::array({"2024-05-05"}), "Tomorrow", "Day+2"},
  };
  for (const Case& c : cases) {
    json answer = berlin();
    answer["daily"]["time"] = c.dates;
    const ForecastValues v = forecast_values(answer);
    EXPECT_EQ(v[9], c.d1) << c.dates.dump();
    EXPECT_EQ(v[13], c.d2) << c.dates.dump();
  }
}

// A code without a text of its own gives Fair instead of an error. That holds for negative codes,
// codes past 99 and gaps in the table such as 56.
TEST(ForecastLine, EveryWmoCodeHasItsText) {
  const std::pair<int, const char*> table[] = {
      {0, "Clear sky"},      {1, "Mainly clear"},   {2, "Partly cloudy"},    {3, "Overcast"},
      {45, "Fog"},           {48, "Rime fog"},      {51, "Light drizzle"},   {53, "Mod. drizzle"},
      {55, "Dense drizzle"}, {61, "Light rain"},    {63, "Moderate rain"},   {65, "Heavy rain"},
      {71, "Light snow"},    {73, "Moderate snow"}, {75, "Heavy snow"},      {77, "Snow grains"},
      {80, "Rain showers"},  {81, "Mod. showers"},  {82, "Violent showers"}, {85, "Snow showers"},
      {86, "Heavy snow"},    {95, "Thunderstorm"},  {96, "Thunder/hail"},    {99, "Heavy t-storm"},
      {56, "Fair"},          {-1, "Fair"},          {100, "Fair"},
  };
  for (const auto& [code, text] : table) {
    EXPECT_EQ(wmo_text(code), text) << code;
  }
}

// 61.9 counts as 61, and -0.5 becomes 0, hence Clear sky; rounding down would give -1 and Fair.
// Values too large for an int must end as Fair too, so the range has to be checked before
// converting, as an out-of-range conversion from double is undefined in C++.
TEST(ForecastLine, CodesAreCutTowardZero) {
  const std::pair<json, const char*> cases[] = {
      {61.9, "Light rain"}, {-0.5, "Clear sky"}, {86, "Heavy snow"},
      {1e300, "Fair"},      {56, "Fair"},        {18446744073709551615ULL, "Fair"},
  };
  for (const auto& [code, text] : cases) {
    json answer = berlin();
    // The current code feeds index 2 and tomorrow's code index 10, so both paths are held to the
    // same rule.
    answer["current"]["weather_code"] = code;
    answer["daily"]["weather_code"][1] = code;
    const ForecastValues v = forecast_values(answer);
    EXPECT_EQ(v[2], text) << code.dump();
    EXPECT_EQ(v[10], text) << code.dump();
  }
}

// Rounding goes by the exact binary value, and true ties go to the even digit. 22.5 gives 22 but
// 23.5 gives 24, and 0.25 gives 0.2. 0.35 is stored slightly below its decimal form and gives 0.3,
// while 0.05 is stored slightly above and gives 0.1.
TEST(ForecastLine, NumberForms) {
  struct Case {
    double value;
    const char* one;
    const char* none;
    // Cutting drops the sign of a zero result, so -0.4 gives 0 here, while rounding the same value
    // gives -0.
    const char* cut;
  };
  const Case cases[] = {
      {22.5, "22.5", "22", "22"},
      {23.5, "23.5", "24", "23"},
      {-0.4, "-0.4", "-0", "0"},
      {0.05, "0.1", "0", "0"},
      {0.25, "0.2", "0", "0"},
      {0.35, "0.3", "0", "0"},
      {-0.04, "-0.0", "-0", "0"},
      {65.9, "65.9", "66", "65"},
      {1008.9, "1008.9", "1009", "1008"},
      {-3.5, "-3.5", "-4", "-3"},
      {-0.5, "-0.5", "-0", "0"},
      {2.675, "2.7", "3", "2"},
      {999999.95, "999999.9", "1000000", "999999"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(one_decimal(c.value), c.one) << c.value;
    EXPECT_EQ(no_decimals(c.value), c.none) << c.value;
    EXPECT_EQ(truncated(c.value), c.cut) << c.value;
  }
}

// Rounding would give 66% and 1009hPa.
TEST(ForecastLine, HumidityAndPressureAreTruncated) {
  json answer = berlin();
  answer["current"]["relative_humidity_2m"] = 65.9;
  answer["current"]["surface_pressure"] = 1008.9;
  const ForecastValues v = forecast_values(answer);
  EXPECT_EQ(v[3], "65%");
  EXPECT_EQ(v[6], "1008hPa");
}

// Each case damages one place in a good answer, and the message must name that place with its
// dotted path and, for list elements, the index.
TEST(ForecastLine, BadAnswersFailWithAReason) {
  struct Case {
    json::json_pointer where;
    json value;
    const char* reason;
  };
  // Some cases look harmless but must fail: a time with an offset is refused, and a null in
  // hourly.time[3] counts even though the wanted hour is 18. A null list element is an error where
  // a missing later day is not. The two-element temperature list fails because times and
  // temperatures are matched by index.
  const Case cases[] = {
      {json::json_pointer("/current/apparent_temperature"), nullptr,
       "The forecast's 'current.apparent_temperature' is null"},
      {json::json_pointer("/current/weather_code"), nullptr,
       "The forecast's 'current.weather_code' is null"},
      {json::json_pointer("/current/surface_pressure"), nullptr,
       "The forecast's 'current.surface_pressure' is null"},
      {json::json_pointer("/current/temperature_2m"), "18.2",
       "The forecast's 'current.temperature_2m' is not a number"},
      {json::json_pointer("/current/temperature_2m"), true,
       "The forecast's 'current.temperature_2m' is not a number"},
      {json::json_pointer("/current/temperature_2m"), 1e300,
       "The forecast's 'current.temperature_2m' is out of range"},
      {json::json_pointer("/current/time"), "yesterday",
       "Invalid date-time 'yesterday' in 'current.time'"},
      {json::json_pointer("/current/time"), "2024-05-01T14:15+02:00",
       "Invalid date-time '2024-05-01T14:15+02:00' in 'current.time'"},
      {json::json_pointer("/current/time"), 1714572900,
       "The forecast's 'current.time' is not a date-time"},
      {json::json_pointer("/current"), json::array(), "The forecast's 'current' is not an object"},
      {json::json_pointer("/daily/temperature_2m_max"), json::array(),
       "The forecast's 'daily.temperature_2m_max' has no element 0"},
      {json::json_pointer("/daily/temperature_2m_max/1"), nullptr,
       "The forecast's 'daily.temperature_2m_max[1]' is null"},
      {json::json_pointer("/daily/weather_code/2"), nullptr,
       "The forecast's 'daily.weather_code[2]' is null"},
      {json::json_pointer("/daily/precipitation_sum"), "0.0",
       "The forecast's 'daily.precipitation_sum' is not a list"},
      {json::json_pointer("/daily/time"), nullptr, "The forecast's 'daily.time' is null"},
      {json::json_pointer("/hourly/temperature_2m/18"), nullptr,
       "The forecast's 'hourly.temperature_2m[18]' is null"},
      {json::json_pointer("/hourly/temperature_2m"), json::array({1.0, 2.0}),
       "The forecast's 'hourly.temperature_2m' has no element 18"},
      {json::json_pointer("/hourly/time/3"), nullptr, "The forecast's 'hourly.time[3]' is null"},
  };
  for (const Case& c : cases) {
    json answer = berlin();
    // The JSON pointer reaches nested members and list elements alike, and nullptr is stored as a
    // JSON null.
    answer[c.where] = c.value;
    EXPECT_EQ(failure_of(answer), c.reason) << c.where.to_string();
  }
}

TEST(ForecastLine, MissingRequiredMembersFail) {
  struct Case {
    const char* section;
    const char* key;
    const char* reason;
  };
  const Case cases[] = {
      {"", "current", "The forecast has no 'current'"},
      {"", "daily", "The forecast has no 'daily'"},
      {"", "hourly", "The forecast has no 'hourly'"},
      {"current", "time", "The forecast has no 'current.time'"},
      {"current", "temperature_2m", "The forecast has no 'current.temperature_2m'"},
      {"current", "apparent_temperature", "The forecast has no 'current.apparent_temperature'"},
      {"hourly", "time", "The forecast has no 'hourly.time'"},
      {"hourly", "temperature_2m", "The forecast has no 'hourly.temperature_2m'"},
      {"daily", "temperature_2m_max", "The forecast has no 'daily.temperature_2m_max'"},
      {"daily", "temperature_2m_min", "The forecast has no 'daily.temperature_2m_min'"},
      {"daily", "precipitation_sum", "The forecast has no 'daily.precipitation_sum'"},
  };
  for (const Case& c : cases) {
    json answer = berlin();
    // An empty section means that the key is itself a top-level member.
    if (*c.section == '\0') {
      answer.erase(c.key);
    } else {
      answer[c.section].erase(c.key);
    }
    EXPECT_EQ(failure_of(answer), c.reason) << c.section << "." << c.key;
  }
  // The list wraps a good answer, so only the outer type is at fault.
  EXPECT_EQ(failure_of(json::array({berlin()})), "The forecast is not a JSON object");
}

// Text that is not valid JSON raises JsonTextError, not WeatherError. Among the cases are trailing
// text after a complete body, a byte order mark, a number too large for a double, a byte that is
// not UTF-8 and deep nesting.
TEST(ForecastLine, BrokenBodiesFailAsJson) {
  const std::string body = test::read_fixture("forecast_berlin.json");
  const std::string cases[] = {
      body.substr(0, body.size() / 2),
      body + "Unexpected error while streaming data: timeout",
      "\xEF\xBB\xBF" + body,
      "{\"current\":{\"time\":\"2024-05-01T14:15\",\"temperature_2m\":1e400}}",
      "{\"current\":{\"time\":\"2024\xff-05\"}}",
      "",
      std::string(300, '['),
  };
  for (const std::string& text : cases) {
    EXPECT_THROW(forecast_values_from_text(text), JsonTextError) << text.substr(0, 60);
  }
}

TEST(ForecastLine, RequestAddressHasTheFixedQuery) {
  EXPECT_EQ(forecast_url("https://api.open-meteo.com", 52.52, 13.41),
            "https://api.open-meteo.com/v1/forecast?latitude=52.52&longitude=13.41&current="
            "temperature_2m,relative_humidity_2m,apparent_temperature,precipitation,weather_code,"
            "surface_pressure,wind_speed_10m&hourly=temperature_2m&daily=weather_code,"
            "temperature_2m_max,temperature_2m_min,precipitation_sum&timezone=auto");
  // Coordinates are written with the fewest digits that read back to the same double. Whole
  // numbers keep .0, 0.0001 stays plain while 5e-05 takes an exponent, and negative zero keeps its
  // sign.
  const std::pair<std::pair<double, double>, const char*> cases[] = {
      {{50.0, -0.5}, "latitude=50.0&longitude=-0.5&"},
      {{5e-05, 0.0}, "latitude=5e-05&longitude=0.0&"},
      {{0.0001, -1.5e-07}, "latitude=0.0001&longitude=-1.5e-07&"},
      {{-33.8688197, 151.2092955}, "latitude=-33.8688197&longitude=151.2092955&"},
      {{0.1 + 0.2, -0.0}, "latitude=0.30000000000000004&longitude=-0.0&"},
  };
  for (const auto& [coordinates, query] : cases) {
    const std::string url = forecast_url("http://h", coordinates.first, coordinates.second);
    // Compares only what precedes the fixed part of the query.
    EXPECT_EQ(url.substr(0, url.find("current=")), std::string("http://h/v1/forecast?") + query);
  }
}

}  // namespace
}  // namespace pelorin
