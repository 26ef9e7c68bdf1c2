/*
 * Drives WeatherSampler from start to end, with a local HTTP server in place of the forecast, city
 * search and geolocation services. A test sets the answer fields (status, body, fixture, gate),
 * makes a sampler and then waits for printed lines, the location callback or the server's list of
 * requests, because the sampler works in the background. _mutex guards the answer fields and the
 * recorded statuses, which handlers and callbacks touch from other threads. The answer fields must
 * be set before the sampler is made, since it starts its first lookup or download at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config_mgr/config_store.h"
#include "config_mgr/shared_config.h"
#include "fakes/manual_clock.h"
#include "integration/weather/local_server.h"
#include "listener/weather/weather_sampler.h"
#include "unit/weather/weather_test_support.h"

namespace pelorin {
namespace {

// The weather line after the city, as made from the Berlin fixture. The sign of a zero is kept, as
// in '-0'.
constexpr const char* BERLIN_VALUES =
    "18.2|17.4|Overcast|65%|12.6km/h|0.0mm|1008hPa|22|10|Thu|Light rain|24|11|Fri|Heavy snow|-0|"
    "-4|11.8|0.0mm|4.8mm|12.2mm";
// Differs from the Berlin values only in the first one, -5.0 against 18.2, which tells which
// place's forecast a line came from.
constexpr const char* KRAKOW_VALUES =
    "-5.0|17.4|Overcast|65%|12.6km/h|0.0mm|1008hPa|22|10|Thu|Light rain|24|11|Fri|Heavy snow|-0|"
    "-4|11.8|0.0mm|4.8mm|12.2mm";
// Compared as part of the whole target, so the order of the parameters counts too.
constexpr const char* FORECAST_QUERY =
    "&current=temperature_2m,relative_humidity_2m,apparent_temperature,precipitation,weather_code,"
    "surface_pressure,wind_speed_10m&hourly=temperature_2m&daily=weather_code,temperature_2m_max,"
    "temperature_2m_min,precipitation_sum&timezone=auto";
// Each program says how its user sets a city; the sampler adds what for.
constexpr const char* TEST_HINT = "Ask the test";
// Starts with a space because it is appended straight to the failure's sentence: the program's
// hint followed by what the user should do.
constexpr const char* CITY_HINT = " Ask the test to try another city.";
constexpr const char* AUTO_HINT = " Ask the test to enter a city.";

WeatherServices hinted() {
  WeatherServices services;
  services.location_hint = TEST_HINT;
  return services;
}

// The name holds a two-byte UTF-8 letter and is longer than 20 characters, so it shows both
// changes made for the weather line: it becomes 'Krakow, Lesser Polan'. Callbacks and the config
// keep the full name.
const Location KRAKOW{"Krak\xC3\xB3w, Lesser Poland, Poland", 50.06143, 19.93658};

struct Status {
  std::string status;
  std::string message;
  bool operator==(const Status&) const = default;
};

// Lets gtest print both texts when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Status& s) {
  return out << s.status << ": " << s.message;
}

class WeatherSamplerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!_server.ok()) {
      GTEST_SKIP() << "cannot start a local HTTP server";
    }
    // The forecast answer depends on the latitude asked for.
    _server.route("/v1/forecast", [this](const httplib::Request& req, httplib::Response& res) {
      // Compared as the text in the request, so a gate set for '52.52' does not hold a request for
      // '52.52437'.
      const std::string latitude = req.get_param_value("latitude");
      Gate* gate = nullptr;
      {
        std::lock_guard lock(_mutex);
        gate = latitude == _gated_latitude ? _forecast_gate : nullptr;
      }
      // Waits without _mutex: holding it here would block the test, the callbacks and the other
      // handlers until the gate opens.
      if (gate != nullptr) {
        gate->wait(10.0);
      }
      // The answer is chosen after the gate, so a test can still change it while the request is
      // being held.
      std::lock_guard lock(_mutex);
      res.status = _forecast_status;
      if (_forecast_endless) {
        // Spaces without end: the download stops only at the client's size limit.
        res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
          const std::string chunk(std::size_t{64} * 1024, ' ');
          // The write fails once the client has closed the connection, and returning that false
          // ends the answer.
          return sink.write(chunk.data(), chunk.size());
        });
      } else if (!_forecast_body.empty()) {
        res.set_content(_forecast_body, "application/json");
      } else {
        // The prefix covers both forms of the Krakow latitude, 50.06143 from a chosen place and
        // 50.0614 from geolocation. Any other latitude gets the Berlin forecast.
        res.set_content(
            test::read_fixture(latitude.rfind("50.06", 0) == 0 ? "forecast_krakow.json"
                                                               : "forecast_berlin.json"),
            "application/json");
      }
    });
    _server.route("/v1/search", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string name = req.get_param_value("name");
      std::lock_guard lock(_mutex);
      res.status = _search_status;
      // Matching only the start 'Krak' spares the comparison the accented letter and a trailing
      // space. Unknown names get the answer without matches.
      const std::string fixture = name == "Berlin"             ? "geocoding_berlin.json"
                                  : name.rfind("Krak", 0) == 0 ? "geocoding_krakow.json"
                                                               : "geocoding_none.json";
      res.set_content(test::read_fixture(fixture), "application/json");
    });
    _server.route("/v1/ip/geo.json", [this](const httplib::Request&, httplib::Response& res) {
      Gate* gate = nullptr;
      {
        std::lock_guard lock(_mutex);
        gate = _geo_gate;
      }
      if (gate != nullptr) {
        gate->wait(10.0);
      }
      std::lock_guard lock(_mutex);
      res.status = _geo_status;
      res.set_content(test::read_fixture(_geo_fixture), "application/json");
    });
  }

  void TearDown() override {
    // The recorder holds a bare pointer to this fixture, so a worker that ended later would call
    // into destroyed members. Waiting here also keeps the server and the environment in place for
    // it.
    for (const auto& sampler : _samplers) {
      EXPECT_TRUE(sampler->wait_until_idle(15.0));
    }
  }

  // A sampler that lives until the test's end, when the fixture waits for its workers.
  template <typename... Args>
  WeatherSampler& make(Args&&... args) {
    // The vector holds pointers, so a reference returned earlier stays valid when more samplers
    // are added.
    _samplers.push_back(std::make_shared<WeatherSampler>(std::forward<Args>(args)...));
    return *_samplers.back();
  }

  // The callback may run on a worker's thread, so it stores the pair under _mutex and wakes
  // wait_for_status() after letting the lock go.
  LocationCallback recorder() {
    return [this](const std::string& status, const std::string& message) {
      {
        std::lock_guard lock(_mutex);
        _statuses.push_back({status, message});
      }
      _status_changed.notify_all();
    };
  }

  std::vector<Status> statuses() {
    std::lock_guard lock(_mutex);
    return _statuses;
  }

  // Returns the first status recorded and leaves it in the list, so a test with several rounds
  // must clear _statuses before each one. Gives nothing when the time runs out.
  std::optional<Status> wait_for_status(double timeout_seconds = 10.0) {
    std::unique_lock lock(_mutex);
    if (!_status_changed.wait_for(lock, std::chrono::duration<double>(timeout_seconds),
                                  [this] { return !_statuses.empty(); })) {
      return std::nullopt;
    }
    return _statuses.front();
  }

  // Lays the given keys over the defaults; a key present in both takes the given value.
  static std::shared_ptr<SharedConfig> settings(const Config& extra) {
    Config cfg = DEFAULT_CONFIG;
    for (const auto& item : extra.items()) {
      cfg[item.key()] = item.value();
    }
    return std::make_shared<SharedConfig>(cfg);
  }

  // Takes the coordinates as text, so that a test pins down the exact digits sent and not just the
  // value.
  std::string forecast_target(const std::string& latitude, const std::string& longitude) const {
    return "/v1/forecast?latitude=" + latitude + "&longitude=" + longitude + FORECAST_QUERY;
  }

  // Lies in the temporary folder that APPDATA names during the test, so the user's own settings
  // are not touched.
  std::filesystem::path config_file() const { return _appdata.path() / "Pelorin" / "config.json"; }

  using Gate = test::Gate;

  // A gate that lives as long as the fixture.
  Gate& new_gate() {
    // A list never moves its elements, so the address put in _forecast_gate or _geo_gate stays
    // valid when later gates are added.
    std::lock_guard lock(_mutex);
    return _gates.emplace_back();
  }

  // Everything the server's handlers touch is declared before the server, so that it outlives
  // the handler threads, which the server joins when it stops.
  std::mutex _mutex;
  std::condition_variable _status_changed;
  std::vector<Status> _statuses;
  int _forecast_status = 200;
  // When not empty, sent instead of a fixture; _forecast_endless goes before it.
  std::string _forecast_body;
  bool _forecast_endless = false;
  std::string _gated_latitude;
  Gate* _forecast_gate = nullptr;
  int _search_status = 200;
  int _geo_status = 200;
  std::string _geo_fixture = "geolocation_numbers.json";
  Gate* _geo_gate = nullptr;
  std::list<Gate> _gates;
  test::TempDir _appdata;
  test::ScopedEnv _appdata_env{"APPDATA", _appdata.path().string()};
  test::LocalServer _server;
  // These point the sampler at the local server. They come after _server because base_url() needs
  // the port it has bound.
  test::ScopedEnv _forecast_env{"PELORIN_FORECAST_BASE_URL", _server.base_url()};
  test::ScopedEnv _geocoding_env{"PELORIN_GEOCODING_BASE_URL", _server.base_url()};
  test::ScopedEnv _geolocation_env{"PELORIN_GEOLOCATION_BASE_URL", _server.base_url()};
  test::LineCapture _lines;

  // Declared last and so destroyed first, while the server, the environment and the line capture
  // still exist.
  std::vector<std::shared_ptr<WeatherSampler>> _samplers;
};

TEST_F(WeatherSamplerTest, StoredCoordinatesFetchAtOnceWithTheExactRequest) {
  WeatherSampler& sampler = make(settings({{"weather_city", "Springfield, Illinois, United States"},
                                           {"weather_lat", 52.52},
                                           {"weather_lon", 13.41}}),
                                 recorder());
  const auto updated = _lines.wait_for("Weather updated: ");
  ASSERT_TRUE(updated);
  // The city is cut to 20 characters: 'Springfield, Illinois, United States' becomes 'Springfield,
  // Illinoi'.
  const std::string line = std::string("WEATHER:Springfield, Illinoi|") + BERLIN_VALUES;
  EXPECT_EQ(*updated, "Weather updated: " + line);
  EXPECT_EQ(sampler.get_weather_line(), line);
  const auto seen = _server.seen();
  // seen() without a path counts requests of every kind, so this also rules out a city search and
  // a geolocation.
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].target, forecast_target("52.52", "13.41"));
  EXPECT_EQ(seen[0].user_agent, "ESP32-Pelorin");
  // A place that was already stored is no news, so no 'ready' is reported.
  EXPECT_TRUE(statuses().empty());
}

TEST_F(WeatherSamplerTest, ZeroCoordinatesCountAsPresent) {
  // Zero is a real latitude and longitude; a check for truth instead of presence would start a
  // geolocation here.
  make(settings({{"weather_lat", 0.0}, {"weather_lon", 0.0}}), recorder());
  ASSERT_TRUE(_server.wait_for_requests("/v1/forecast", 1));
  EXPECT_EQ(_server.seen()[0].target, forecast_target("0.0", "0.0"));
  // Without a stored city the line keeps an empty field in its place.
  ASSERT_TRUE(_lines.wait_for("Weather updated: WEATHER:|"));
}

TEST_F(WeatherSamplerTest, StoredCityIsResolvedButNotSaved) {
  // The spaces and the tab around the name are cut off before the search, as the target below
  // shows.
  WeatherSampler& sampler = make(settings({{"weather_city", "  Berlin \t"}}), recorder());
  const auto status = wait_for_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (Status{"ready", "Weather location set to Berlin, Germany."}));
  ASSERT_TRUE(_lines.wait_for("Weather updated: "));
  EXPECT_EQ(sampler.get_weather_line(), std::string("WEATHER:Berlin, Germany|") + BERLIN_VALUES);
  const auto searches = _server.seen("/v1/search");
  ASSERT_EQ(searches.size(), 1U);
  EXPECT_EQ(searches[0].target, "/v1/search?name=Berlin&count=10&language=en&format=json");
  EXPECT_EQ(searches[0].user_agent, "ESP32-Pelorin");
  // The search result's coordinates are sent with all five decimals.
  EXPECT_EQ(_server.seen("/v1/forecast")[0].target, forecast_target("52.52437", "13.41053"));
  EXPECT_TRUE(_server.seen("/v1/ip/geo.json").empty());
  // A place found at start is used for this run only; saving belongs to set_location().
  EXPECT_FALSE(std::filesystem::exists(config_file()));
}

TEST_F(WeatherSamplerTest, StoredCityWithoutMatchIsReported) {
  WeatherSampler& sampler = make(settings({{"weather_city", "Xyzzy"}}), recorder(), hinted());
  const auto status = wait_for_status();
  ASSERT_TRUE(status);
  // The text has three parts: what failed and for which city, the reason, and the program's hint.
  EXPECT_EQ(*status, (Status{"error", std::string("Could not set weather location for 'Xyzzy': No "
                                                  "matching city found for 'Xyzzy'.") +
                                          CITY_HINT}));
  // Only once the sampler is idle does an empty forecast list prove that no download follows.
  EXPECT_TRUE(sampler.wait_until_idle(10.0));
  EXPECT_EQ(sampler.get_weather_line(), "");
  EXPECT_TRUE(_server.seen("/v1/forecast").empty());
}

TEST_F(WeatherSamplerTest, StoredCityLookupFailureIsReported) {
  {
    std::lock_guard lock(_mutex);
    // Set before the sampler exists, because its constructor already starts the search.
    _search_status = 503;
  }
  make(settings({{"weather_city", "Berlin"}}), recorder(), hinted());
  const auto status = wait_for_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (Status{"error",
                             "Could not set weather location for 'Berlin': HTTP Error "
                             "503: Service Unavailable (" +
                                 _server.base_url() + "/v1/search)" + CITY_HINT}));
}

TEST_F(WeatherSamplerTest, StoredCoordinatesThatAreNotNumbersCountAsAbsent) {
  // A JSON true must not be read as 1, nor 'north' as 0. With both absent the stored city is
  // searched instead.
  make(settings({{"weather_city", "Berlin"}, {"weather_lat", "north"}, {"weather_lon", true}}),
       recorder());
  ASSERT_TRUE(wait_for_status());
  EXPECT_EQ(statuses()[0].status, "ready");
  EXPECT_EQ(_server.seen("/v1/search").size(), 1U);
}

TEST_F(WeatherSamplerTest, StoredCoordinateTextsAreReadAsNumbers) {
  // Surrounding spaces and a leading plus are accepted, and the request carries the plain number.
  make(settings({{"weather_lat", " +52.52 "}, {"weather_lon", "13.41"}}), recorder());
  ASSERT_TRUE(_server.wait_for_requests("/v1/forecast", 1));
  EXPECT_EQ(_server.seen()[0].target, forecast_target("52.52", "13.41"));
}

TEST_F(WeatherSamplerTest, StoredCoordinateTextsWithTwoSignsCountAsAbsent) {
  // Dropping the plus and reading the rest would give -5, so the text must be refused as a whole.
  make(settings({{"weather_city", "Berlin"}, {"weather_lat", "+-5"}, {"weather_lon", "13.41"}}),
       recorder());
  ASSERT_TRUE(wait_for_status());
  EXPECT_EQ(statuses()[0].status, "ready");
  EXPECT_EQ(_server.seen("/v1/search").size(), 1U);
  ASSERT_TRUE(_server.wait_for_requests("/v1/forecast", 1));
  // The stored longitude is valid but is not used on its own: both coordinates come from the
  // search.
  EXPECT_EQ(_server.seen("/v1/forecast")[0].target, forecast_target("52.52437", "13.41053"));
}

TEST_F(WeatherSamplerTest, NothingStoredDetectsTheLocationFromTheAddress) {
  {
    std::lock_guard lock(_mutex);
    _geo_fixture = "geolocation_text.json";
  }
  WeatherSampler& sampler = make(settings({}), recorder());
  const auto detected = _lines.wait_for("Weather location detected: ");
  ASSERT_TRUE(detected);
  // This message rounds to two decimals, 19.9366 to 19.94, while the request further down sends
  // all four.
  EXPECT_EQ(*detected, "Weather location detected: Krakow (50.06, 19.94)");
  ASSERT_TRUE(_lines.wait_for("Weather updated: "));
  const auto lines = _lines.lines();
  const auto at = std::find(lines.begin(), lines.end(), *detected);
  ASSERT_NE(at + 1, lines.end());
  // The message is followed by an empty line.
  EXPECT_EQ(*(at + 1), "");
  EXPECT_EQ(sampler.get_weather_line(), std::string("WEATHER:Krakow|") + KRAKOW_VALUES);
  EXPECT_EQ(_server.seen("/v1/ip/geo.json")[0].user_agent, "ESP32-Pelorin");
  EXPECT_EQ(_server.seen("/v1/forecast")[0].target, forecast_target("50.0614", "19.9366"));
  EXPECT_TRUE(statuses().empty());  // no "ready" for a detected location
  EXPECT_FALSE(std::filesystem::exists(config_file()));
}

TEST_F(WeatherSamplerTest, DetectedLocationWithNumbers) {
  make(settings({}), recorder());
  const auto detected = _lines.wait_for("Weather location detected: ");
  ASSERT_TRUE(detected);
  // The same message as for coordinates given as text, here read from JSON numbers.
  EXPECT_EQ(*detected, "Weather location detected: Berlin (52.52, 13.41)");
}

TEST_F(WeatherSamplerTest, GeolocationWithoutCoordinatesIsReported) {
  {
    std::lock_guard lock(_mutex);
    _geo_fixture = "geolocation_no_longitude.json";
  }
  WeatherSampler& sampler = make(settings({}), recorder(), hinted());
  const auto status = wait_for_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (Status{"error", std::string("Automatic weather location could not be "
                                                  "determined: The location service returned no "
                                                  "coordinates.") +
                                          AUTO_HINT}));
  EXPECT_TRUE(sampler.wait_until_idle(10.0));
  EXPECT_EQ(sampler.get_weather_line(), "");
  // Asking again right after the failure must neither repeat the report nor start a forecast.
  EXPECT_EQ(sampler.get_weather_line(), "");
  EXPECT_TRUE(_server.seen("/v1/forecast").empty());
  EXPECT_EQ(statuses().size(), 1U);
}

// At login the network may not be up yet: the lookup is tried again, with the waits of the
// forecast, whenever the weather is asked for, and a failure that repeats is reported once.
TEST_F(WeatherSamplerTest, AFailedGeolocationIsTriedAgainUntilItSucceeds) {
  {
    std::lock_guard lock(_mutex);
    _geo_status = 503;
  }
  WeatherSampler& sampler = make(settings({}), recorder());
  ASSERT_TRUE(wait_for_status());
  EXPECT_EQ(statuses()[0].status, "error");
  // Keeps asking every 50 ms, because it is the question that starts a retry once its wait is
  // over. The real clock runs here, hence the 20 s limit.
  const auto ask_until = [&](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      sampler.get_weather_line();  // as the board's weather screen does
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
  };
  ASSERT_TRUE(ask_until([&] { return _server.seen("/v1/ip/geo.json").size() >= 2; }));
  // Lets the second attempt end while the service still answers 503. Changing the status earlier
  // could turn it into a success, and no repeated failure would have been tested.
  ASSERT_TRUE(sampler.wait_until_idle(10.0));
  {
    std::lock_guard lock(_mutex);
    _geo_status = 200;
  }
  ASSERT_TRUE(ask_until([&] { return !sampler.get_weather_line().empty(); }));
  EXPECT_TRUE(_lines.wait_for("Weather location detected: Berlin (52.52, 13.41)"));
  EXPECT_EQ(statuses().size(), 1U) << "the repeated failure is reported once";
  EXPECT_EQ(sampler.get_weather_line(), std::string("WEATHER:Berlin|") + BERLIN_VALUES);
}

// The cases cover numbers and texts from geolocation and a match from the city search. In the
// first both coordinates are out of range and the latitude, checked first, is the one named. In
// the second the text '-999' is reported as the number read from it, -999.0.
TEST_F(WeatherSamplerTest, CoordinatesOffTheGlobeAreAFailedLookup) {
  struct Case {
    Config stored;
    std::string path;
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {Config::object(), "/v1/ip/geo.json", R"({"latitude":95.5,"longitude":-999,"city":"X"})",
       std::string("Automatic weather location could not be determined: The latitude 95.5 from "
                   "the location service is out of range.") +
           AUTO_HINT},
      {Config::object(), "/v1/ip/geo.json", R"({"latitude":"52.5","longitude":"-999"})",
       std::string("Automatic weather location could not be determined: The longitude -999.0 "
                   "from the location service is out of range.") +
           AUTO_HINT},
      {{{"weather_city", "Atlantis"}},
       "/v1/search",
       R"({"results":[{"name":"Atlantis","latitude":-95.5,"longitude":10}]})",
       std::string("Could not set weather location for 'Atlantis': The latitude -95.5 of a match "
                   "is out of range.") +
           CITY_HINT},
  };
  for (const Case& c : cases) {
    // Routes are keyed by path, so this replaces the fixture's own handler for the rest of the
    // test.
    _server.route_text(c.path, c.body);
    {
      std::lock_guard lock(_mutex);
      // Without this wait_for_status() would return the previous round's error at once.
      _statuses.clear();
    }
    WeatherSampler& sampler = make(settings(c.stored), recorder(), hinted());
    ASSERT_TRUE(wait_for_status()) << c.body;
    ASSERT_TRUE(sampler.wait_until_idle(10.0));
    EXPECT_EQ(statuses(), (std::vector<Status>{{"error", c.message}}));
    EXPECT_FALSE(sampler.coordinates());
    EXPECT_EQ(sampler.get_weather_line(), "");
    // The server's list is never cleared, so this covers the earlier rounds as well.
    EXPECT_TRUE(_server.seen("/v1/forecast").empty()) << c.body;
  }
}

TEST_F(WeatherSamplerTest, WithoutACallbackOutcomesArePrinted) {
  {
    std::lock_guard lock(_mutex);
    _geo_status = 500;
  }
  // An empty callback is allowed: the outcome is then printed after a fixed prefix, with the same
  // text a callback would get.
  make(settings({}), LocationCallback{}, hinted());
  const auto printed = _lines.wait_for("Weather location error: ");
  ASSERT_TRUE(printed);
  EXPECT_EQ(*printed,
            "Weather location error: Automatic weather location could not be "
            "determined: HTTP Error 500: Internal Server Error (" +
                _server.base_url() + "/v1/ip/geo.json)" + AUTO_HINT);
}

// A program that gives no hint names no way of its own (and no other program's menu).
TEST_F(WeatherSamplerTest, WithoutAHintTheFailureEndsTheMessage) {
  {
    std::lock_guard lock(_mutex);
    _geo_status = 500;
  }
  make(settings({}), recorder());
  const auto status = wait_for_status();
  ASSERT_TRUE(status);
  // The text ends with the reason, with no space or hint behind it.
  EXPECT_EQ(*status, (Status{"error",
                             "Automatic weather location could not be determined: HTTP Error "
                             "500: Internal Server Error (" +
                                 _server.base_url() + "/v1/ip/geo.json)"}));
}

// The program's end: a detection or a download that finishes after stop() says nothing, with a
// callback or without one, and nothing new is started.
TEST_F(WeatherSamplerTest, StoppedSamplerSaysNothingOfWhatEndsLater) {
  // Status 200 would normally give a detected place and a forecast, 500 an error report, so the
  // four rounds cover each kind of outcome both through the callback and as a printed line.
  for (const bool with_callback : {false, true}) {
    for (const int geo_status : {200, 500}) {
      // A gate cannot be closed again once open, so each round needs a new one.
      Gate& gate = new_gate();
      {
        std::lock_guard lock(_mutex);
        _geo_gate = &gate;
        _geo_status = geo_status;
        _statuses.clear();
      }
      // Requests add up over the rounds, so the wait below is for one more than there were.
      const std::size_t before = _server.seen("/v1/ip/geo.json").size();
      WeatherSampler& sampler = with_callback ? make(settings({}), recorder()) : make(settings({}));
      ASSERT_TRUE(_server.wait_for_requests("/v1/ip/geo.json", before + 1));
      // The order matters: the lookup is known to be held at the gate, the sampler is stopped, and
      // only then may the answer come.
      sampler.stop();
      gate.open();
      ASSERT_TRUE(sampler.wait_until_idle(10.0));
      // An explicit request for a download must have no effect after stop() either.
      sampler.trigger_fetch_async();
      ASSERT_TRUE(sampler.wait_until_idle(10.0));
      EXPECT_TRUE(statuses().empty()) << with_callback << " " << geo_status;
      // This prefix covers the detected place, the location error and the updated line.
      EXPECT_TRUE(_lines.starting_with("Weather ").empty()) << with_callback << " " << geo_status;
      EXPECT_TRUE(_server.seen("/v1/forecast").empty()) << with_callback << " " << geo_status;
      std::lock_guard lock(_mutex);
      // Detached for the next round; the gate itself stays alive in _gates.
      _geo_gate = nullptr;
    }
  }
}

TEST_F(WeatherSamplerTest, AppliedLocationIsSavedAndSurvivesARestart) {
  {
    // Nothing is stored yet, so this sampler starts with a geolocation, which gives Berlin.
    WeatherSampler& sampler = make(SharedConfig::load(), recorder());
    // The start must be over first, so that the request count further down is fixed: one forecast
    // for Berlin, then one for the chosen place.
    ASSERT_TRUE(_lines.wait_for("Weather updated: WEATHER:Berlin|"));
    sampler.set_location(KRAKOW);
    ASSERT_TRUE(_lines.wait_for("Weather updated: WEATHER:Krakow, Lesser Polan|"));
    EXPECT_EQ(statuses(),
              (std::vector<Status>{
                  {"ready", "Weather location set to Krak\xC3\xB3w, Lesser Poland, Poland."}}));
    EXPECT_EQ(sampler.get_weather_line(),
              std::string("WEATHER:Krakow, Lesser Polan|") + KRAKOW_VALUES);
    const auto shared = sampler.config();
    // The config keeps the full name with its accent; only the weather line uses the shortened
    // form.
    EXPECT_EQ(shared->get("weather_city"), Config(KRAKOW.name));
    EXPECT_EQ(shared->get("weather_lat"), Config(50.06143));
    ASSERT_TRUE(sampler.wait_until_idle(10.0));
  }
  const std::string file = test::read_file(config_file().string());
  EXPECT_NE(file.find("\r\n  \"weather_city\": \"Krak\\u00f3w, Lesser Poland, Poland\",\r\n"
                      "  \"weather_lat\": 50.06143,\r\n  \"weather_lon\": 19.93658\r\n}"),
            std::string::npos)
      << file;

  // The next start (the console daemon's form) uses the stored place at once.
  const std::size_t geo_before = _server.seen("/v1/ip/geo.json").size();
  // Made without arguments, so it has to read the saved file itself.
  WeatherSampler& restarted = make();
  EXPECT_EQ(restarted.city(), "Krakow, Lesser Polan");
  // The third request is the restarted sampler's, after the first one's two.
  ASSERT_TRUE(_server.wait_for_requests("/v1/forecast", 3));
  EXPECT_EQ(_server.seen("/v1/forecast").back().target, forecast_target("50.06143", "19.93658"));
  // Waits for the second such line, since the first sampler has already printed one.
  EXPECT_TRUE(_lines.wait_for("Weather updated: WEATHER:Krakow, Lesser Polan|", 10.0, 2));
  EXPECT_EQ(_server.seen("/v1/ip/geo.json").size(), geo_before);
}

TEST_F(WeatherSamplerTest, FailedSaveChangesNothing) {
  // A save function that reports failure stands in for a file that cannot be written.
  auto shared = std::make_shared<SharedConfig>(DEFAULT_CONFIG, [](const Config&) { return false; });
  WeatherSampler& sampler = make(shared, recorder());
  // Waits for the detected place, so that there is a state that could be wrongly changed.
  ASSERT_TRUE(_lines.wait_for("Weather updated: WEATHER:Berlin|"));
  const std::string line = sampler.get_weather_line();
  sampler.set_location(KRAKOW);
  const auto status = wait_for_status();
  ASSERT_TRUE(status);
  // The detection reported nothing, so the failed save is the first status.
  EXPECT_EQ(*status, (Status{"error",
                             "Could not save weather location: Could not save the "
                             "weather location in the host app config."}));
  // The new place must not stay in the shared config when saving fails, and the sampler must go on
  // with the old name, coordinates and line.
  EXPECT_EQ(shared->snapshot(), DEFAULT_CONFIG);
  EXPECT_EQ(sampler.city(), "Berlin");
  EXPECT_EQ(sampler.coordinates(), std::make_pair(52.5196, 13.4069));
  EXPECT_EQ(sampler.get_weather_line(), line);
}

TEST_F(WeatherSamplerTest, RealSaveFailureIsReportedWithItsMessage) {
  auto shared = SharedConfig::load();
  std::filesystem::create_directories(config_file());  // a folder where the file should go
  WeatherSampler& sampler = make(shared, recorder());
  ASSERT_TRUE(_lines.wait_for("Weather updated: "));
  sampler.set_location(KRAKOW);
  ASSERT_TRUE(wait_for_status());
  EXPECT_EQ(statuses()[0].status, "error");
  // The save prints its own message, in addition to the status given to the callback.
  EXPECT_EQ(_lines.starting_with("Failed to save config: ").size(), 1U);
  // The key was absent before and is absent again, not left with the place that could not be
  // saved.
  EXPECT_FALSE(shared->get("weather_city"));
}

TEST_F(WeatherSamplerTest, LocationWithoutANameIsIgnored) {
  WeatherSampler& sampler =
      make(settings({{"weather_lat", 1.0}, {"weather_lon", 2.0}}), recorder());
  // The name is what counts here: the coordinates are valid, but nothing is reported and the old
  // ones stay.
  sampler.set_location(Location{"", 50.0, 19.0});
  ASSERT_TRUE(sampler.wait_until_idle(10.0));
  EXPECT_TRUE(statuses().empty());
  EXPECT_EQ(sampler.coordinates(), std::make_pair(1.0, 2.0));
}

TEST_F(WeatherSamplerTest, AppliedLocationWinsOverARunningDetection) {
  // The first answer would set Berlin, the second would report an error. Neither may have an
  // effect once a place was chosen.
  for (const char* fixture : {"geolocation_numbers.json", "geolocation_no_longitude.json"}) {
    Gate& gate = new_gate();
    {
      std::lock_guard lock(_mutex);
      _geo_gate = &gate;
      _geo_fixture = fixture;
      _statuses.clear();
    }
    // Counted before the sampler starts: its detection may reach the server at once.
    const std::size_t before = _server.seen("/v1/ip/geo.json").size();
    WeatherSampler& sampler = make(settings({}), recorder());
    ASSERT_TRUE(_server.wait_for_requests("/v1/ip/geo.json", before + 1));
    sampler.set_location(KRAKOW);
    // The choice is complete while the detection is still held, so the late answer meets a place
    // already in use.
    ASSERT_TRUE(wait_for_status());
    gate.open();
    ASSERT_TRUE(sampler.wait_until_idle(10.0));
    // Exactly one status: the late detection adds neither a success nor an error.
    EXPECT_EQ(statuses(),
              (std::vector<Status>{{"ready", "Weather location set to " + KRAKOW.name + "."}}))
        << fixture;
    EXPECT_EQ(sampler.city(), "Krakow, Lesser Polan");
    EXPECT_EQ(sampler.coordinates(), std::make_pair(50.06143, 19.93658));
    EXPECT_TRUE(_lines.starting_with("Weather location detected: ").empty());
    std::lock_guard lock(_mutex);
    _geo_gate = nullptr;
  }
}

TEST_F(WeatherSamplerTest, StartupCityLookupLosesToAnAppliedLocation) {
  Gate& gate = new_gate();
  {
    std::lock_guard lock(_mutex);
    _forecast_gate = &gate;
    _gated_latitude = "none";
  }
  // This sampler is a local and not in _samplers, so TearDown() does not wait for it; the wait
  // below must.
  WeatherSampler sampler(settings({{"weather_city", "Berlin"}}), recorder());
  sampler.set_location(KRAKOW);
  ASSERT_TRUE(sampler.wait_until_idle(10.0));
  // Whichever finished first, the applied place is the one in use.
  EXPECT_EQ(sampler.city(), "Krakow, Lesser Polan");
  EXPECT_EQ(sampler.coordinates(), std::make_pair(50.06143, 19.93658));
  // How many there are depends on which ended first: the search may have reported Berlin before
  // the choice was applied. What may not appear is an error.
  for (const Status& status : statuses()) {
    EXPECT_EQ(status.status, "ready");
  }
  gate.open();
}

// Unlike a failed detection, which is dropped once a place was chosen, a failed search for the
// stored city is still reported, because the user entered that name.
TEST_F(WeatherSamplerTest, StartupCityLookupFailureIsReportedEvenAfterAnAppliedLocation) {
  {
    std::lock_guard lock(_mutex);
    _search_status = 500;
  }
  WeatherSampler& sampler = make(settings({{"weather_city", "Berlin"}}), recorder());
  sampler.set_location(KRAKOW);
  ASSERT_TRUE(sampler.wait_until_idle(10.0));
  std::vector<std::string> kinds;
  for (const Status& status : statuses()) {
    kinds.push_back(status.status);
  }
  // The two reports come from work running side by side, so their order is not fixed and only the
  // set is compared.
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"error", "ready"}));
  EXPECT_EQ(sampler.city(), "Krakow, Lesser Polan");
}

TEST_F(WeatherSamplerTest, ForecastOfThePreviousPlaceIsDiscardedAfterAChange) {
  Gate& gate = new_gate();
  {
    std::lock_guard lock(_mutex);
    _forecast_gate = &gate;
    // Holds only Berlin's download; the request for the chosen place has another latitude and
    // passes.
    _gated_latitude = "52.52";
  }
  WeatherSampler& sampler =
      make(settings({{"weather_city", "Berlin"}, {"weather_lat", 52.52}, {"weather_lon", 13.41}}),
           recorder());
  ASSERT_TRUE(_server.wait_for_requests("/v1/forecast", 1));  // Berlin download in flight
  sampler.set_location(KRAKOW);
  ASSERT_TRUE(wait_for_status());
  // Berlin's forecast arrives only now, after the place has changed.
  gate.open();
  ASSERT_TRUE(_lines.wait_for("Weather updated: "));
  ASSERT_TRUE(sampler.wait_until_idle(10.0));
  EXPECT_EQ(sampler.get_weather_line(),
            std::string("WEATHER:Krakow, Lesser Polan|") + KRAKOW_VALUES);
  const auto updates = _lines.starting_with("Weather updated: ");
  // A single update is allowed; had the late answer been taken, a second line with Berlin's values
  // would be here.
  EXPECT_EQ(updates, (std::vector<std::string>{std::string("Weather updated: WEATHER:Krakow, "
                                                           "Lesser Polan|") +
                                               KRAKOW_VALUES}));
  const auto forecasts = _server.seen("/v1/forecast");
  ASSERT_EQ(forecasts.size(), 2U);
  EXPECT_EQ(forecasts[1].target, forecast_target("50.06143", "19.93658"));
}

TEST_F(WeatherSamplerTest, TwoQuickChoicesLeaveOnePlaceEverywhere) {
  auto shared = SharedConfig::load();
  WeatherSampler& sampler = make(shared, recorder());
  const Location berlin{"Berlin, Germany", 52.52437, 13.41053};
  sampler.set_location(berlin);
  // Follows without waiting, so both choices may be in work together. Either may win; the test
  // asks that the file, the shared config and the sampler agree on one.
  sampler.set_location(KRAKOW);
  ASSERT_TRUE(sampler.wait_until_idle(15.0));
  const Config file = load_config();
  const std::string in_file = file["weather_city"].get<std::string>();
  EXPECT_EQ(shared->get("weather_city"), Config(in_file));
  // The file decides which place the other two are compared with.
  const Location& chosen = in_file == berlin.name ? berlin : KRAKOW;
  EXPECT_EQ(file["weather_lat"], chosen.latitude);
  EXPECT_EQ(shared->get("weather_lon"), Config(chosen.longitude));
  EXPECT_EQ(sampler.coordinates(), std::make_pair(chosen.latitude, chosen.longitude));
}

TEST_F(WeatherSamplerTest, LineIsRefreshedOnlyWhenOlderThanTenMinutes) {
  // This clock moves only through advance(), so the age of the line is exact and the test need not
  // wait for real minutes.
  auto clock = std::make_shared<ManualClock>();
  WeatherSampler& sampler = make(settings({{"weather_lat", 52.52}, {"weather_lon", 13.41}}),
                                 recorder(), WeatherServices{nullptr, clock, "", ""});
  ASSERT_TRUE(_lines.wait_for("Weather updated: "));
  ASSERT_TRUE(sampler.wait_until_idle(10.0));
  const std::string line = sampler.get_weather_line();
  ASSERT_FALSE(line.empty());
  // At exactly 600 s the line still counts as fresh; the one second added below makes it 601 and
  // starts a refresh.
  clock->advance(600.0);
  EXPECT_EQ(sampler.get_weather_line(), line);
  ASSERT_TRUE(sampler.wait_until_idle(10.0));
  EXPECT_EQ(_server.seen("/v1/forecast").size(), 1U);

  // The refresh fails: the old line stays and is still returned while it is being retried.
  {
    std::lock_guard lock(_mutex);
    _forecast_status = 500;
  }
  clock->advance(1.0);
  // The old line is returned at once, and the refresh runs behind the call.
  EXPECT_EQ(sampler.get_weather_line(), line);
  ASSERT_TRUE(_lines.wait_for("Open-Meteo fetch failed: "));
  ASSERT_TRUE(sampler.wait_until_idle(10.0));
  EXPECT_EQ(*_lines.wait_for("Open-Meteo fetch failed: "),
            "Open-Meteo fetch failed: HTTP Error 500: Internal Server Error (" +
                _server.base_url() + "/v1/forecast)");
  // Moves to the moment at which the first retry is due.
  clock->advance(FORECAST_RETRY_FIRST_SECONDS);
  EXPECT_EQ(sampler.get_weather_line(), line);  // and this call starts the next attempt
  // The three are the download at start, the failed refresh and this retry.
  ASSERT_TRUE(_server.wait_for_requests("/v1/forecast", 3));
}

TEST_F(WeatherSamplerTest, FailedDownloadsBackOffAndASuccessResetsTheDelay) {
  // Each endless download moves the client's whole size limit, so that kind runs fewer rounds.
  struct Failure {
    const char* what;
    int status;
    bool endless;
    std::vector<double> delays;
  };
  // The wait doubles from 1 s, and its next value, 64, is cut to 60, where it stays.
  const Failure failures[] = {
      {"unavailable", 503, false, {1.0, 2.0, 4.0, 8.0, 16.0, 32.0, 60.0, 60.0}},
      {"endless body", 200, true, {1.0, 2.0, 4.0}},
  };
  for (const Failure& failure : failures) {
    const auto fail = [&](bool failing) {
      // Both fields change under one lock, so a handler cannot see the new status with the old
      // kind of body.
      std::lock_guard lock(_mutex);
      _forecast_status = failing ? failure.status : 200;
      _forecast_endless = failing && failure.endless;
    };
    fail(true);
    // Printed lines and requests add up over both kinds of failure, so each round compares with
    // its own starting counts.
    const std::size_t printed_before = _lines.starting_with("Open-Meteo fetch failed: ").size();
    const std::size_t before = _server.seen("/v1/forecast").size();
    // A new clock and a new sampler for each kind, so that the wait begins at one second again.
    auto clock = std::make_shared<ManualClock>();
    WeatherSampler& sampler = make(settings({{"weather_lat", 52.52}, {"weather_lon", 13.41}}),
                                   recorder(), WeatherServices{nullptr, clock, "", ""});
    ASSERT_TRUE(sampler.wait_until_idle(20.0));  // the download at start
    std::size_t requests = _server.seen("/v1/forecast").size();
    ASSERT_EQ(requests, before + 1) << failure.what;
    // Asks the line after `seconds` more and tells whether that started a download.
    const auto ask_after = [&](double seconds) {
      clock->advance(seconds);
      EXPECT_EQ(sampler.get_weather_line(), "");
      EXPECT_TRUE(sampler.wait_until_idle(20.0));
      const std::size_t seen = _server.seen("/v1/forecast").size();
      const bool started = seen > requests;
      // The new count becomes the base for the next question.
      requests = seen;
      return started;
    };
    // No time has passed since the failure, so asking alone must not start a download.
    EXPECT_FALSE(ask_after(0.0)) << failure.what;
    for (const double delay : failure.delays) {
      // Tries both sides of each wait. For 4 s: after 3.5 s nothing may start, and after 0.5 s
      // more the next attempt must.
      EXPECT_FALSE(ask_after(delay - 0.5)) << failure.what << ", retry after " << delay << " s";
      EXPECT_TRUE(ask_after(0.5)) << failure.what << ", retry after " << delay << " s";
    }
    // One outage, one message.
    EXPECT_EQ(_lines.starting_with("Open-Meteo fetch failed: ").size(), printed_before + 1)
        << failure.what;

    // A success ends the outage; the next failure starts again at one second.
    fail(false);
    // The longest wait is 60 s, so a retry is due after this whichever round came last.
    clock->advance(60.0);
    // The call returns what is there before its download has ended, which is still nothing.
    EXPECT_EQ(sampler.get_weather_line(), "");
    ASSERT_TRUE(sampler.wait_until_idle(20.0));
    const std::string line = sampler.get_weather_line();
    ASSERT_FALSE(line.empty()) << failure.what;
    requests = _server.seen("/v1/forecast").size();
    fail(true);
    // Past the ten minutes, so the good line is due for a refresh, and that refresh fails.
    clock->advance(601.0);
    EXPECT_EQ(sampler.get_weather_line(), line);
    ASSERT_TRUE(sampler.wait_until_idle(20.0));
    EXPECT_EQ(_server.seen("/v1/forecast").size(), requests + 1) << failure.what;
    requests += 1;
    // Half a second is short of the first wait. Without the reset the wait would still be the long
    // one, and the attempt expected at a full second would not come.
    clock->advance(0.5);
    EXPECT_EQ(sampler.get_weather_line(), line);
    ASSERT_TRUE(sampler.wait_until_idle(20.0));
    EXPECT_EQ(_server.seen("/v1/forecast").size(), requests) << failure.what;
    clock->advance(0.5);
    EXPECT_EQ(sampler.get_weather_line(), line);
    ASSERT_TRUE(sampler.wait_until_idle(20.0));
    EXPECT_EQ(_server.seen("/v1/forecast").size(), requests + 1) << failure.what;
    // Two outages in this round, so two messages, however many attempts each of them had.
    EXPECT_EQ(_lines.starting_with("Open-Meteo fetch failed: ").size(), printed_before + 2)
        << failure.what;
  }
}

TEST_F(WeatherSamplerTest, BadForecastBodiesKeepTheLastLine) {
  auto clock = std::make_shared<ManualClock>();
  WeatherSampler& sampler = make(settings({{"weather_lat", 52.52}, {"weather_lon", 13.41}}),
                                 recorder(), WeatherServices{nullptr, clock, "", ""});
  ASSERT_TRUE(_lines.wait_for("Weather updated: "));
  ASSERT_TRUE(sampler.wait_until_idle(10.0));
  const std::string line = sampler.get_weather_line();
  const std::string recorded = test::read_fixture("forecast_berlin.json");
  std::string null_member = recorded;
  // 28 is the length of the text replaced: 22 for the quoted name, 1 for the colon and 5 for
  // 17.35.
  null_member.replace(null_member.find("\"apparent_temperature\":17.35"), 28,
                      "\"apparent_temperature\":null");
  // A null value, a document cut short, bytes that are not UTF-8, sections without members, and an
  // array of a little over 10 MiB. The last is valid JSON and must be refused for its type, so it
  // also has to fit under the size limit.
  const std::pair<std::string, std::string> bodies[] = {
      {null_member, "The forecast's 'current.apparent_temperature' is null"},
      {recorded.substr(0, 700), "Invalid JSON: "},
      {"\xff\xfe{}", "Invalid JSON: "},
      {"{\"current\": {}, \"daily\": {}, \"hourly\": {}}",
       "The forecast has no 'current.temperature_2m'"},
      {"[" + std::string(std::size_t{10} * 1024 * 1024, ' ') + "]",
       "The forecast is not a JSON object"},
  };
  std::size_t failures = 0;
  for (const auto& [body, reason] : bodies) {
    {
      std::lock_guard lock(_mutex);
      _forecast_body = body;
    }
    // Longer than both the ten minutes and the longest retry wait, so each round starts exactly
    // one download.
    clock->advance(601.0);
    EXPECT_EQ(sampler.get_weather_line(), line);
    // Waits for one message more in each round: a failure with a new reason is printed even though
    // no success came between, while a repeated one is not.
    ASSERT_TRUE(_lines.wait_for("Open-Meteo fetch failed: ", 10.0, ++failures));
    ASSERT_TRUE(sampler.wait_until_idle(10.0));
    const std::string printed = _lines.starting_with("Open-Meteo fetch failed: ").back();
    // Only the start is compared, as the parser's own detail follows 'Invalid JSON: '.
    EXPECT_EQ(printed.rfind(std::string("Open-Meteo fetch failed: ") + reason, 0), 0U) << printed;
    EXPECT_EQ(sampler.get_weather_line(), line);
    ASSERT_TRUE(sampler.wait_until_idle(10.0));
  }
}

TEST_F(WeatherSamplerTest, StalledForecastTimesOut) {
  Gate& gate = new_gate();
  {
    std::lock_guard lock(_mutex);
    _forecast_gate = &gate;
    _gated_latitude = "52.52";
  }
  WeatherSampler& sampler =
      make(settings({{"weather_lat", 52.52}, {"weather_lon", 13.41}}), recorder());
  // The handler stops waiting after 10 s and would then answer normally, so this message comes
  // only if the sampler's own time-out is shorter.
  const auto failed = _lines.wait_for("Open-Meteo fetch failed: ", 15.0);
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, "Open-Meteo fetch failed: The request to " + _server.base_url() +
                         "/v1/forecast timed out");
  EXPECT_EQ(sampler.get_weather_line(), "");
  // Lets the held handler finish without waiting out its 10 s.
  gate.open();
}

TEST_F(WeatherSamplerTest, FindLocationsSearchesFormEncoded) {
  WeatherSampler& sampler =
      make(settings({{"weather_lat", 1.0}, {"weather_lon", 2.0}}), recorder());
  const std::vector<Location> found = sampler.find_locations("Krak\xC3\xB3w ");
  ASSERT_EQ(found.size(), 1U);
  EXPECT_EQ(found[0], KRAKOW);
  // The text is sent as given: the accented letter as its two UTF-8 bytes and the trailing space
  // as '+', whereas a stored city is trimmed first.
  EXPECT_EQ(_server.seen("/v1/search").back().target,
            "/v1/search?name=Krak%C3%B3w+&count=10&language=en&format=json");
  // No match is an empty list, not an error.
  EXPECT_TRUE(sampler.find_locations("Nowhere at all").empty());
  {
    std::lock_guard lock(_mutex);
    _search_status = 400;
  }
  // A failed search reaches the caller as an exception, with its type kept, and is not turned into
  // a status text.
  EXPECT_THROW(sampler.find_locations("Berlin"), platform::HttpStatusError);
}

}  // namespace
}  // namespace pelorin
