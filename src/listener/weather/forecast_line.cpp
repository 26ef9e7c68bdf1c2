/*
 * Turns the JSON answer of a forecast request into the 21 text values of the WEATHER line, and
 * builds both the request address and the finished line. forecast_values wraps the "current",
 * "daily" and "hourly" members of the answer in Section objects and fills the slots in line order
 * through small helpers. Those helpers decide what absence means: some values are required and
 * throw WeatherError, others fall back to a default text or a dash. A Section only points into the
 * caller's JSON, so the answer has to outlive it.
 */
#include "listener/weather/forecast_line.h"

#include <array>
#include <chrono>
#include <cmath>
#include <optional>
#include <utility>

#include "common/json_text.h"
#include "common/number_text.h"
#include "common/utf8.h"
#include "listener/weather/weather_error.h"

namespace pelorin {
namespace {

using nlohmann::json;

// Limit for answer text quoted in an error message, so that a long string cannot fill the message.
constexpr std::size_t QUOTE_LENGTH = 40;
constexpr long long SECONDS_PER_MINUTE = 60;
constexpr long long SECONDS_PER_HOUR = 3600;
constexpr long long SECONDS_PER_DAY = 86400;

constexpr std::array<std::pair<int, const char*>, 24> WMO_CODES = {{
    {0, "Clear sky"},      {1, "Mainly clear"},   {2, "Partly cloudy"},    {3, "Overcast"},
    {45, "Fog"},           {48, "Rime fog"},      {51, "Light drizzle"},   {53, "Mod. drizzle"},
    {55, "Dense drizzle"}, {61, "Light rain"},    {63, "Moderate rain"},   {65, "Heavy rain"},
    {71, "Light snow"},    {73, "Moderate snow"}, {75, "Heavy snow"},      {77, "Snow grains"},
    {80, "Rain showers"},  {81, "Mod. showers"},  {82, "Violent showers"}, {85, "Snow showers"},
    {86, "Heavy snow"},    {95, "Thunderstorm"},  {96, "Thunder/hail"},    {99, "Heavy t-storm"},
}};

// forecast_values reads the answer under these same names, so a change here needs a matching
// change there. A member with a fallback gives no warning: an answer without precipitation simply
// yields "0.0mm".
constexpr const char* CURRENT_FIELDS =
    "temperature_2m,relative_humidity_2m,apparent_temperature,precipitation,weather_code,"
    "surface_pressure,wind_speed_10m";
constexpr const char* HOURLY_FIELDS = "temperature_2m";
constexpr const char* DAILY_FIELDS =
    "weather_code,temperature_2m_max,temperature_2m_min,precipitation_sum";

// Invalid UTF-8 is dropped before the cut, so the limit is spent on text that will be shown.
std::string quote(const std::string& text) {
  return "'" + utf8::truncate(utf8::drop_invalid(text), QUOTE_LENGTH) + "'";
}

// The members of one section of the answer ("current", "daily", "hourly").
class Section {
 public:
  // Keeps a pointer to the member found inside the answer, not a copy. A constructed Section has a
  // non-null _members that is an object, which is why the lookups below use it unchecked.
  Section(const json& answer, const char* name) : _name(name) {
    const auto found = answer.find(name);
    if (found == answer.end()) {
      throw WeatherError(std::string("The forecast has no '") + name + "'");
    }
    if (!found->is_object()) {
      throw WeatherError(std::string("The forecast's '") + name + "' is not an object");
    }
    _members = &*found;
  }

  // The member, absent when missing; null fails.
  const json* find(const char* key) const {
    const auto found = _members->find(key);
    if (found == _members->end()) {
      return nullptr;
    }
    // Null is an error rather than a form of absence, so the fallbacks of the callers cover a
    // left-out key and nothing else.
    if (found->is_null()) {
      throw WeatherError("The forecast's '" + path(key) + "' is null");
    }
    return &*found;
  }

  const json& require(const char* key) const {
    const json* value = find(key);
    if (value == nullptr) {
      throw WeatherError("The forecast has no '" + path(key) + "'");
    }
    return *value;
  }

  // The fallback replaces a missing key only; a null, a text or a number out of range still
  // throws.
  double number(const char* key, double fallback) const {
    const json* value = find(key);
    return value == nullptr ? fallback : checked_number(*value, path(key));
  }

  double number(const char* key) const { return checked_number(require(key), path(key)); }

  // A list member; an empty list when missing.
  const json& list(const char* key) const {
    // Static, because the method returns a reference that has to stay valid after the call.
    static const json EMPTY = json::array();
    const json* value = find(key);
    if (value == nullptr) {
      return EMPTY;
    }
    if (!value->is_array()) {
      throw WeatherError("The forecast's '" + path(key) + "' is not a list");
    }
    return *value;
  }

  // list() alone would turn a missing member into an empty list; calling require() first makes the
  // absence throw.
  const json& required_list(const char* key) const {
    require(key);
    return list(key);
  }

  // Element n of a list member as a number; absent when the list is shorter.
  std::optional<double> element(const char* key, std::size_t n) const {
    // A missing list and a list that is too short look the same to the caller: both give nullopt.
    // For n = 2 a list of two elements is too short, while a null at index 2 throws.
    const json& values = list(key);
    if (values.size() <= n) {
      return std::nullopt;
    }
    return checked_number(values[n], path(key) + "[" + std::to_string(n) + "]");
  }

  // Separates the two kinds of absence that element() merges, so the message says whether the
  // whole list or just the element is lacking.
  double required_element(const char* key, std::size_t n) const {
    required_list(key);
    const std::optional<double> value = element(key, n);
    if (!value) {
      throw WeatherError("The forecast's '" + path(key) + "' has no element " + std::to_string(n));
    }
    return *value;
  }

  // Joins section and key for error messages, as in "daily.weather_code".
  std::string path(const char* key) const { return std::string(_name) + "." + key; }

  static double checked_number(const json& value, const std::string& where) {
    if (value.is_null()) {
      throw WeatherError("The forecast's '" + where + "' is null");
    }
    if (!value.is_number()) {
      throw WeatherError("The forecast's '" + where + "' is not a number");
    }
    const double number = value.get<double>();
    // The comparison is negated so that NaN, for which every ordering test is false, is refused
    // too. The limit itself is excluded: 999999.9 passes and 1000000 throws.
    if (!(std::fabs(number) < FORECAST_VALUE_LIMIT)) {
      throw WeatherError("The forecast's '" + where + "' is out of range");
    }
    return number;
  }

 private:
  // Held as a bare pointer, so the name must outlive the Section; forecast_values passes string
  // literals.
  const char* _name;
  const json* _members = nullptr;
};

// Reads exactly count ASCII digits from pos, so signs and blanks are refused and "07" gives 7. On
// failure out keeps its old value.
bool read_digits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
  if (pos + count > text.size()) {
    return false;
  }
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}

// Days since 1970-01-01 of a YYYY-MM-DD date at the start of the text.
std::optional<long long> parse_date_prefix(std::string_view text) {
  int year = 0;
  int month = 0;
  int day = 0;
  // The order matters: the length test has to come before text[4] and text[7] are read, and the
  // short-circuit keeps a shorter text from reaching them.
  if (!read_digits(text, 0, 4, year) || text.size() < 10 || text[4] != '-' || text[7] != '-' ||
      !read_digits(text, 5, 2, month) || !read_digits(text, 8, 2, day)) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  // ok() refuses days the calendar lacks, such as 2023-02-29. Year 0 is a valid chrono year, so it
  // needs the separate test.
  if (year < 1 || !date.ok()) {
    return std::nullopt;
  }
  return std::chrono::sys_days{date}.time_since_epoch().count();
}

// Accepts a bare date only; a text with a time after the date is refused here, though
// parse_date_prefix would take it.
std::optional<long long> parse_date(std::string_view text) {
  if (text.size() != 10) {
    return std::nullopt;
  }
  return parse_date_prefix(text);
}

// Seconds since 1970-01-01 of a local ISO 8601 date-time without zone: YYYY-MM-DD, optionally
// followed by "T" (or a blank) and HH, HH:MM or HH:MM:SS.
std::optional<long long> parse_date_time(std::string_view text) {
  const std::optional<long long> days = parse_date_prefix(text);
  if (!days) {
    return std::nullopt;
  }
  long long seconds = *days * SECONDS_PER_DAY;
  // A date without a time counts as midnight.
  if (text.size() == 10) {
    return seconds;
  }
  if (text[10] != 'T' && text[10] != ' ') {
    return std::nullopt;
  }
  const std::string_view time = text.substr(11);
  int hour = 0;
  int minute = 0;
  int second = 0;
  // The length selects one of the three forms before any character is indexed. Whatever fits none
  // of them fails: "12:00Z" has six characters, so a zone suffix is refused rather than ignored.
  const bool ok =
      (time.size() == 2 && read_digits(time, 0, 2, hour)) ||
      (time.size() == 5 && read_digits(time, 0, 2, hour) && time[2] == ':' &&
       read_digits(time, 3, 2, minute)) ||
      (time.size() == 8 && read_digits(time, 0, 2, hour) && time[2] == ':' &&
       read_digits(time, 3, 2, minute) && time[5] == ':' && read_digits(time, 6, 2, second));
  if (!ok || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  // For example, 1970-01-02T03:04 gives 86400 + 3 * 3600 + 4 * 60 = 97440.
  return seconds + hour * SECONDS_PER_HOUR + minute * SECONDS_PER_MINUTE + second;
}

// Gives null, a wrong type and unreadable text their own messages; where is the path of the value
// and serves only those messages.
long long required_date_time(const json& value, const std::string& where) {
  if (value.is_null()) {
    throw WeatherError("The forecast's '" + where + "' is null");
  }
  if (!value.is_string()) {
    throw WeatherError("The forecast's '" + where + "' is not a date-time");
  }
  const std::string& text = value.get_ref<const std::string&>();
  const std::optional<long long> parsed = parse_date_time(text);
  if (!parsed) {
    throw WeatherError("Invalid date-time " + quote(text) + " in '" + where + "'");
  }
  return *parsed;
}

std::string code_text(const json& value, const std::string& where) {
  if (value.is_null()) {
    throw WeatherError("The forecast's '" + where + "' is null");
  }
  if (!value.is_number()) {
    throw WeatherError("The forecast's '" + where + "' is not a number");
  }
  if (value.is_number_integer()) {
    // Has to come before the conversion to long long, which an unsigned value above the signed
    // range would not survive intact. The cut-off is far above 99, the highest code in the table,
    // so no known text is lost.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > 1000000) {
      return "Fair";
    }
    return wmo_text(value.get<long long>());
  }
  // A code sent as a fraction is cut toward zero, so 3.7 reads as 3, "Overcast".
  const double code = std::trunc(value.get<double>());
  // Converting a double that does not fit the integer type is undefined behaviour, so large
  // values, infinities and NaN leave here, before the cast.
  if (!(std::fabs(code) < 1.0e9)) {
    return "Fair";
  }
  return wmo_text(static_cast<long long>(code));
}

// A missing, non-text or unparsable date gives the fallback instead of an error, so a bad date
// costs the line nothing but the weekday name.
std::string day_name(const json& times, std::size_t n, const char* fallback) {
  if (times.size() <= n || !times[n].is_string()) {
    return fallback;
  }
  const std::optional<long long> days = parse_date(times[n].get_ref<const std::string&>());
  if (!days) {
    return fallback;
  }
  // 1970-01-01 was a Thursday (index 3 with Monday = 0).
  const long long weekday = ((*days % 7) + 7 + 3) % 7;
  // The remainder of a negative day count is negative, and the added 7 lifts it back into range.
  // Day 4, 1970-01-05, gives (4 + 7 + 3) % 7 = 0, "Mon"; day -1 gives (-1 + 7 + 3) % 7 = 2, "Wed".
  return DAY_NAMES[static_cast<std::size_t>(weekday)];
}

// A missing or short list reads as code 0, "Clear sky", whereas an element that is present but
// null or not a number throws.
std::string daily_code_text(const Section& daily, std::size_t n) {
  const json& codes = daily.list("weather_code");
  if (codes.size() <= n) {
    return wmo_text(0);
  }
  return code_text(codes[n], daily.path("weather_code") + "[" + std::to_string(n) + "]");
}

// The dash stands for a missing day only; element() still throws for a value that is present but
// unusable.
std::string optional_no_decimals(const Section& daily, const char* key, std::size_t n) {
  const std::optional<double> value = daily.element(key, n);
  return value ? no_decimals(*value) : "-";
}

std::string optional_rain(const Section& daily, std::size_t n) {
  const std::optional<double> value = daily.element("precipitation_sum", n);
  return value ? one_decimal(*value) + "mm" : "--mm";
}

// Temperature at the first hourly time at or after the current time plus the look-ahead.
std::string look_ahead_temperature(const Section& current, const Section& hourly) {
  // Both times are read as local times without a zone, so they can be compared directly. With a
  // current time of 10:15 and a look-ahead of 3 hours the target is 13:15, and in an hourly list
  // the entry for 14:00 is the one used.
  const long long now = required_date_time(current.require("time"), current.path("time"));
  const auto target = now + static_cast<long long>(WEATHER_LOOK_AHEAD_HOURS *
                                                   static_cast<double>(SECONDS_PER_HOUR));
  const json& times = hourly.required_list("time");
  // The two lists belong together by index. Their lengths are not compared up front; a missing
  // temperature matters only at the chosen index.
  const json& temperatures = hourly.required_list("temperature_2m");
  for (std::size_t i = 0; i < times.size(); ++i) {
    const std::string where = hourly.path("time") + "[" + std::to_string(i) + "]";
    // The first match wins, which is the nearest time only if the list ascends. Each entry before
    // the match is parsed as well, so a malformed early time fails the forecast.
    if (required_date_time(times[i], where) >= target) {
      if (temperatures.size() <= i) {
        throw WeatherError("The forecast's '" + hourly.path("temperature_2m") +
                           "' has no element " + std::to_string(i));
      }
      return one_decimal(Section::checked_number(
          temperatures[i], hourly.path("temperature_2m") + "[" + std::to_string(i) + "]"));
    }
  }
  // No hourly time reaches the target: the failure has no text of its own.
  throw WeatherError("");
}

}  // namespace

std::string wmo_text(long long code) {
  for (const auto& [known, text] : WMO_CODES) {
    if (known == code) {
      return text;
    }
  }
  return "Fair";
}

std::string one_decimal(double value) {
  return format_fixed(value, 1);
}
std::string no_decimals(double value) {
  return format_fixed(value, 0);
}
// Adding 0.0 turns the -0.0 of a small negative value into 0.
std::string truncated(double value) {
  return format_fixed(std::trunc(value) + 0.0, 0);
}

// The path is appended to base_url as it stands, so the base must come without a trailing slash.
std::string forecast_url(std::string_view base_url, double latitude, double longitude) {
  std::string url(base_url);
  url += "/v1/forecast?latitude=" + format_shortest(latitude);
  url += "&longitude=" + format_shortest(longitude);
  url += std::string("&current=") + CURRENT_FIELDS;
  url += std::string("&hourly=") + HOURLY_FIELDS;
  url += std::string("&daily=") + DAILY_FIELDS;
  // Asks the service for times local to the coordinates; look_ahead_temperature and the weekday
  // names rely on local dates and times.
  url += "&timezone=auto";
  return url;
}

ForecastValues forecast_values(const json& answer) {
  if (!answer.is_object()) {
    throw WeatherError("The forecast is not a JSON object");
  }
  const Section current(answer, "current");
  const Section daily(answer, "daily");
  const Section hourly(answer, "hourly");

  // The index is the position on the line after the city label, so the order of these slots is the
  // output format. Any throw abandons the whole set, so a caller never gets a partly filled one.
  ForecastValues v;
  v[0] = one_decimal(current.number("temperature_2m"));
  v[1] = one_decimal(current.number("apparent_temperature"));
  const json* code = current.find("weather_code");
  // An absent code is shown as code 0, "Clear sky", the same choice daily_code_text makes.
  v[2] = code == nullptr ? wmo_text(0) : code_text(*code, current.path("weather_code"));
  v[3] = truncated(current.number("relative_humidity_2m", 0.0)) + "%";
  v[4] = one_decimal(current.number("wind_speed_10m", 0.0)) + "km/h";
  v[5] = one_decimal(current.number("precipitation", 0.0)) + "mm";
  v[6] = truncated(current.number("surface_pressure", DEFAULT_PRESSURE_HPA)) + "hPa";
  // Element 0 of the daily lists is the first day and is required; elements 1 and 2 below are
  // optional and degrade to placeholders.
  v[7] = no_decimals(daily.required_element("temperature_2m_max", 0));
  v[8] = no_decimals(daily.required_element("temperature_2m_min", 0));
  const json& dates = daily.list("time");
  v[9] = day_name(dates, 1, "Tomorrow");
  v[10] = daily_code_text(daily, 1);
  v[11] = optional_no_decimals(daily, "temperature_2m_max", 1);
  v[12] = optional_no_decimals(daily, "temperature_2m_min", 1);
  v[13] = day_name(dates, 2, "Day+2");
  v[14] = daily_code_text(daily, 2);
  v[15] = optional_no_decimals(daily, "temperature_2m_max", 2);
  v[16] = optional_no_decimals(daily, "temperature_2m_min", 2);
  v[17] = look_ahead_temperature(current, hourly);
  v[18] = one_decimal(daily.required_element("precipitation_sum", 0)) + "mm";
  v[19] = optional_rain(daily, 1);
  v[20] = optional_rain(daily, 2);
  return v;
}

ForecastValues forecast_values_from_text(std::string_view body) {
  return forecast_values(parse_json_text(body));
}

// Values are joined without escaping, so neither the label nor a value may contain "|". city_label
// strips it from names, and the labels and number forms used here have none.
std::string weather_line(std::string_view city_label, const ForecastValues& values) {
  std::string line = "WEATHER:";
  line += city_label;
  for (const std::string& value : values) {
    line += '|';
    line += value;
  }
  return line;
}

}  // namespace pelorin
