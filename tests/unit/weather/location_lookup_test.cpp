/*
 * Checks how places are found for the forecast, either by a city search or from the location
 * service. It covers the two request addresses, the parsing of both answers into names and
 * coordinates, and the short label made from a name. Both parsers apply the same limits to
 * coordinates, so the last test sends each pair through both. Answers that are not JSON raise
 * JsonTextError, and JSON with unusable content raises WeatherError.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json_text.h"
#include "listener/weather/location_lookup.h"
#include "listener/weather/query_encoding.h"
#include "listener/weather/weather_error.h"
#include "unit/weather/weather_test_support.h"

namespace pelorin {
namespace {

// The limit counts characters, not bytes: the o with an accent takes two bytes, yet the Krakow
// label still has 20 characters. Letters without an ASCII form are dropped, which can leave an
// empty label. The pipe is replaced because it separates the fields of the weather line.
TEST(CityLabel, CutToTwentyThenAsciiWithoutSeparators) {
  const std::pair<const char*, const char*> cases[] = {
      {"Springfield, Illinois, United States", "Springfield, Illinoi"},
      {"Krak\xC3\xB3w, Lesser Poland, Poland", "Krakow, Lesser Polan"},
      {"\xC5\x81\xC3\xB3\x64\xC5\xBA, \xC5\x81\xC3\xB3\x64\xC5\xBA Voivodeship, Poland",
       "Lodz, Lodz Voivodesh"},
      {"Z\xC3\xBCrich", "Zurich"},
      {"\xE6\x9D\xB1\xE4\xBA\xAC", ""},
      {"A|B\tC", "A/B C"},
      {"", ""},
  };
  for (const auto& [name, label] : cases) {
    EXPECT_EQ(city_label(name), label) << name;
  }
}

// A literal plus must become %2B, since a bare plus stands for a blank. Letters outside ASCII are
// encoded byte by byte from their UTF-8 form, so one accented letter gives two escapes.
TEST(FormEncoding, BlanksArePlusAndOtherBytesPercentEncoded) {
  const std::pair<const char*, const char*> cases[] = {
      {"New York", "New+York"},
      {"Krak\xC3\xB3w", "Krak%C3%B3w"},
      {"S\xC3\xA3o Paulo, BR", "S%C3%A3o+Paulo%2C+BR"},
      {"a&b=c?d/e#f+g%h", "a%26b%3Dc%3Fd%2Fe%23f%2Bg%25h"},
      {"keep_.-~AZaz09", "keep_.-~AZaz09"},
      {"tab\there", "tab%09here"},
  };
  for (const auto& [value, encoded] : cases) {
    EXPECT_EQ(form_encode(value), encoded) << value;
  }
}

TEST(CitySearch, AddressHasTheQueryInOrder) {
  EXPECT_EQ(geocoding_url("https://geocoding-api.open-meteo.com", "Rio de Janeiro"),
            "https://geocoding-api.open-meteo.com/v1/search?name=Rio+de+Janeiro&count=10&"
            "language=en&format=json");
  EXPECT_EQ(geolocation_url("https://get.geojs.io"), "https://get.geojs.io/v1/ip/geo.json");
}

TEST(CitySearch, RecordedAnswerGivesDisplayNamesInOrder) {
  const std::vector<Location> found =
      parse_locations(test::read_fixture("geocoding_berlin.json"), "Berlin");
  // The first and last entries share a display name and differ only in their coordinates; both
  // must be kept, in the order of the answer.
  const std::vector<Location> expected = {
      {"Berlin, Germany", 52.52437, 13.41053},
      {"Berlin, New Hampshire, United States", 44.46867, -71.18508},
      {"Berlin, Germany", 54.03333, 10.45},
  };
  EXPECT_EQ(found, expected);
}

// No match is an ordinary result, so a missing, empty or null results member gives an empty list
// and no exception.
TEST(CitySearch, NoResultsMemberMeansNoMatches) {
  EXPECT_TRUE(parse_locations(test::read_fixture("geocoding_none.json"), "Xq").empty());
  EXPECT_TRUE(parse_locations(R"({"results":[]})", "Xq").empty());
  EXPECT_TRUE(parse_locations(R"({"results":null})", "Xq").empty());
}

TEST(CitySearch, NamePartsSkipMissingEmptyAndRepeated) {
  struct Case {
    const char* result;
    const char* name;
  };
  // A missing name is replaced by the search text, here monaco, and since repeats are compared
  // with case, Monaco still follows it. A name that is present but empty or null is skipped
  // instead, leaving just the country. A part that is not text, such as 7, is skipped too.
  const Case cases[] = {
      {R"({"latitude":1,"longitude":2,"country":"Monaco"})", "monaco, Monaco"},
      {R"({"name":"Monaco","admin1":"Monaco","country":"Monaco","latitude":1,"longitude":2})",
       "Monaco"},
      {R"({"name":"","admin1":"","country":"Chile","latitude":1,"longitude":2})", "Chile"},
      {R"({"name":null,"admin1":7,"country":"Chile","latitude":1,"longitude":2})", "Chile"},
      {R"({"name":"Paris","admin1":"Texas","latitude":"33.66","longitude":"-95.55"})",
       "Paris, Texas"},
  };
  for (const Case& c : cases) {
    const std::string body = std::string(R"({"results":[)") + c.result + "]}";
    const std::vector<Location> found = parse_locations(body, "monaco");
    // Stops the test here on a wrong size, because the next check reads the first element.
    ASSERT_EQ(found.size(), 1U) << c.result;
    EXPECT_EQ(found[0].name, c.name) << c.result;
  }
  // Coordinates may come as text, and a leading blank is tolerated.
  const auto text = parse_locations(
      R"({"results":[{"name":"Paris","latitude":" 33.66","longitude":"-95.55"}]})", "p");
  EXPECT_DOUBLE_EQ(text[0].latitude, 33.66);
  EXPECT_DOUBLE_EQ(text[0].longitude, -95.55);
}

// One bad entry fails the whole search: the first body holds a good Berlin before the entry
// without coordinates, and nothing is returned for it.
TEST(CitySearch, BadAnswersFailTheWholeSearch) {
  const char* cases[] = {
      R"({"results":[{"name":"Berlin","latitude":52.5,"longitude":13.4},{"name":"Nowhere"}]})",
      R"({"results":[{"name":"Berlin","latitude":52.5}]})",
      R"({"results":[{"name":"Berlin","latitude":null,"longitude":13.4}]})",
      R"({"results":[{"name":"Berlin","latitude":"north","longitude":13.4}]})",
      R"({"results":[{"name":"Berlin","latitude":[52],"longitude":13.4}]})",
      R"({"results":["Berlin"]})",
      R"({"results":{"name":"Berlin"}})",
      R"([{"name":"Berlin"}])",
  };
  for (const char* body : cases) {
    EXPECT_THROW(parse_locations(body, "Berlin"), WeatherError) << body;
  }
  // The byte E9 starts a longer UTF-8 sequence that the following r does not continue, so this
  // fails as text before any member is looked at.
  EXPECT_THROW(parse_locations("{\"results\":[{\"name\":\"B\xe9rlin\"}]}", "B"), JsonTextError);
  EXPECT_THROW(parse_locations("<html>busy</html>", "B"), JsonTextError);
}

TEST(Geolocation, CoordinatesAsNumbersOrText) {
  const DetectedLocation numbers =
      parse_geolocation(test::read_fixture("geolocation_numbers.json"));
  EXPECT_EQ(numbers.city, "Berlin");
  EXPECT_DOUBLE_EQ(numbers.latitude, 52.5196);
  EXPECT_DOUBLE_EQ(numbers.longitude, 13.4069);
  const DetectedLocation text = parse_geolocation(test::read_fixture("geolocation_text.json"));
  EXPECT_EQ(text.city, "Krak\xC3\xB3w");
  EXPECT_DOUBLE_EQ(text.latitude, 50.0614);
  EXPECT_DOUBLE_EQ(text.longitude, 19.9366);
  // The city is optional and becomes empty when null or absent. Zero for both coordinates is a
  // real position and must not be taken as missing.
  EXPECT_EQ(parse_geolocation(R"({"latitude":0,"longitude":0,"city":null})").city, "");
  EXPECT_EQ(parse_geolocation(R"({"latitude":0,"longitude":0})").city, "");
}

// An absent coordinate has a fixed message of its own. A list gets the same one, even if it holds
// the two member names as plain strings.
TEST(Geolocation, MissingCoordinatesHaveTheirOwnMessage) {
  const std::string cases[] = {
      test::read_fixture("geolocation_no_longitude.json"),
      R"({"longitude":"19.9"})",
      R"({})",
      R"(["latitude","longitude"])",
  };
  for (const std::string& body : cases) {
    try {
      parse_geolocation(body);
      ADD_FAILURE() << "accepted " << body;
    } catch (const WeatherError& exc) {
      EXPECT_STREQ(exc.what(), "The location service returned no coordinates.");
    }
  }
}

// Common text-to-number conversions accept nan and inf, so these need a check of their own. NaN in
// particular compares false with both limits and would pass a test for being too small or too
// large.
TEST(Geolocation, UnusableCoordinatesFail) {
  const char* cases[] = {
      R"({"latitude":"n/a","longitude":"19.9"})", R"({"latitude":null,"longitude":19.9})",
      R"({"latitude":"nan","longitude":19.9})",   R"({"latitude":"inf","longitude":19.9})",
      R"({"latitude":"","longitude":19.9})",      R"({"latitude":true,"longitude":19.9})",
  };
  for (const char* body : cases) {
    EXPECT_THROW(parse_geolocation(body), WeatherError) << body;
  }
}

// Coordinates outside the globe are a failed lookup, never a forecast request.
TEST(Coordinates, OnlyThoseOnTheGlobeAreAccepted) {
  // The coordinates are raw JSON fragments, so a value with inner quotes arrives as text and one
  // without as a number.
  struct Case {
    std::string latitude;
    std::string longitude;
    bool accepted;
  };
  // The limits themselves are accepted: 90 and 180 pass, 90.0001 and 180.0001 do not. The huge
  // values are quoted so that they get past the JSON parser and reach the coordinate conversion.
  const Case cases[] = {
      {"52.52", "13.41", true},
      {"90", "180", true},
      {"-90", "-180", true},
      {"0", "0", true},
      {"\"-90.0\"", "\"180.0\"", true},
      {"95.5", "13.4", false},
      {"52.5", "-999", false},
      {"90.0001", "0", false},
      {"-90.0001", "0", false},
      {"0", "180.0001", false},
      {"0", "-180.5", false},
      {"\"95.5\"", "0", false},
      {"0", "\"-999\"", false},
      {"\"1e999\"", "0", false},
      {"0", "\"-1e400\"", false},
  };
  for (const Case& c : cases) {
    const std::string pair = R"("latitude":)" + c.latitude + R"(,"longitude":)" + c.longitude;
    const std::string detected = "{" + pair + R"(,"city":"Somewhere"})";
    const std::string search = R"({"results":[{"name":"Somewhere",)" + pair + "}]}";
    if (c.accepted) {
      EXPECT_NO_THROW(parse_geolocation(detected)) << detected;
      EXPECT_NO_THROW(parse_locations(search, "Somewhere")) << search;
    } else {
      EXPECT_THROW(parse_geolocation(detected), WeatherError) << detected;
      EXPECT_THROW(parse_locations(search, "Somewhere"), WeatherError) << search;
    }
  }
}

}  // namespace
}  // namespace pelorin
