#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "config_mgr/shared_config.h"
#include "listener/roles/session_roles.h"
#include "listener/weather/location.h"
#include "platform/http_client.h"

namespace pelorin {

inline constexpr const char* WEATHER_USER_AGENT = "ESP32-Pelorin";
inline constexpr double WEATHER_REFRESH_AGE_SECONDS = 600.0;
inline constexpr double FORECAST_TIMEOUT_SECONDS = 5.0;
inline constexpr double GEOCODING_TIMEOUT_SECONDS = 8.0;
inline constexpr double GEOLOCATION_TIMEOUT_SECONDS = 4.0;
// Wait before the next forecast download after failed ones: doubles from the first to the most.
inline constexpr double FORECAST_RETRY_FIRST_SECONDS = 1.0;
inline constexpr double FORECAST_RETRY_MAX_SECONDS = 60.0;

// Outcome of a location lookup or an applied location: status "ready" or "error" and the
// message. Called on the worker thread that produced it.
using LocationCallback = std::function<void(const std::string& status, const std::string& message)>;

// Seams for tests (empty members mean the real ones), and the program's own hint.
struct WeatherServices {
  std::shared_ptr<platform::HttpClient> http;
  std::shared_ptr<Clock> clock;
  std::string ca_file;  // trusted certificate authorities for every request, if set
  // How this program's user sets a city, said after a failed location: the hint followed by
  // " to try another city." or " to enter a city.". Empty: no hint.
  std::string location_hint;
};

// The weather location (stored, looked up by city name, or detected from the IP address) and
// the cached WEATHER line. Lookups, saves and downloads run on short-lived worker threads that
// own the shared state, so the object may go away while one runs.
class WeatherSampler : public WeatherRole {
 public:
  // Loads the settings itself; the console daemon's form.
  WeatherSampler();
  // With the program's shared settings (absent: loaded here) and a status callback (absent:
  // outcomes are printed). Starts the first lookup or fetch and returns at once.
  explicit WeatherSampler(std::shared_ptr<SharedConfig> config, LocationCallback callback = {},
                          WeatherServices services = {});
  ~WeatherSampler() override;

  WeatherSampler(const WeatherSampler&) = delete;
  WeatherSampler& operator=(const WeatherSampler&) = delete;

  // The cached line or empty; starts a download when none is cached or it is older than
  // 600 s, unless failed downloads make the next one wait. Never blocks.
  std::string get_weather_line() override;
  // Starts a download unless one is in flight.
  void trigger_fetch_async();

  // City search; blocks up to 8 s. Failures throw (platform::HttpError, JsonTextError,
  // WeatherError).
  std::vector<Location> find_locations(const std::string& city);
  // Saves and applies the location on a worker thread; a location without a name is ignored.
  void set_location(const Location& location);

  // The city label and the coordinates in use (absent until a location is known).
  std::string city() const;
  std::optional<std::pair<double, double>> coordinates() const;
  std::shared_ptr<SharedConfig> config() const;

  // For the program's end: starts no more lookups or downloads, and what those still running
  // find out is neither printed nor reported. Returns at once.
  void stop();

  // Waits until no lookup, save or download runs; false when the time-out passed first.
  bool wait_until_idle(double timeout_seconds) const;

 private:
  struct State;
  std::shared_ptr<State> _state;
};

}  // namespace pelorin
