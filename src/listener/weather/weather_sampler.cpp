/*
 * Keeps one weather location and the latest forecast line for it, with downloads and saves on
 * background workers so that asking for the line returns at once. Construction picks the location
 * from stored coordinates, a stored city name or the IP address; a new location leads to a
 * download, whose result is cached for get_weather_line. That getter also drives refreshes and
 * repeated lookups, as there is no timer. Sampler and workers share one State: a mutex guards
 * location and line, and atomic flags keep downloads to one at a time. A location the user applies
 * beats an automatic one arriving later.
 */
#include "listener/weather/weather_sampler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>

#include "common/address_settings.h"
#include "common/background_job.h"
#include "common/event.h"
#include "common/exception_kind.h"
#include "common/line_printer.h"
#include "common/number_text.h"
#include "common/text.h"
#include "common/trace.h"
#include "listener/weather/forecast_line.h"
#include "listener/weather/location_lookup.h"
#include "listener/weather/weather_error.h"

namespace pelorin {
namespace {

using Coordinates = std::pair<double, double>;

constexpr const char* SAVE_FAILED = "Could not save the weather location in the host app config.";

// A stored coordinate: a number, or text holding one; anything else counts as absent.
std::optional<double> stored_coordinate(const std::optional<Config>& value) {
  if (value && value->is_string()) {
    return parse_decimal(value->get<std::string>());
  }
  if (!value || !value->is_number() || !std::isfinite(value->get<double>())) {
    return std::nullopt;
  }
  return value->get<double>();
}

}  // namespace

// Shared between the sampler and its workers, each of which holds a shared_ptr to it, so it
// outlives the sampler while one runs. apply_mutex may be held when mutex is taken, never the
// reverse; network calls and the callback run without mutex held.
struct WeatherSampler::State : std::enable_shared_from_this<WeatherSampler::State> {
  std::shared_ptr<SharedConfig> config;
  LocationCallback callback;
  std::shared_ptr<platform::HttpClient> http;
  std::shared_ptr<Clock> clock;
  std::string ca_file;
  std::string location_hint;

  // Guards the location in use and the cached line.
  mutable std::mutex mutex;
  std::string city;
  std::optional<Coordinates> coordinates;
  std::string cached_weather_line;
  double last_fetch_time = 0.0;
  // After failed downloads for the location in use the next one waits: 1, 2, 4 ... 60 s.
  double retry_delay = 0.0;
  double next_attempt_time = 0.0;
  std::string reported_failure;  // of the outage in progress; empty while downloads work
  // A failed automatic location is looked up again, with the same waits, when the weather is
  // next asked for: at login the network may not be up yet.
  bool locating_again = false;
  double locate_retry_delay = 0.0;
  double next_locate_time = 0.0;
  std::string reported_locate_failure;
  std::atomic<bool> is_locating{false};

  std::atomic<bool> is_fetching{false};
  // Set by stop(): what workers still running find out is traced, never printed or reported.
  std::atomic<bool> stopped{false};
  Event manual_location_requested;  // set once, never cleared
  std::mutex apply_mutex;           // one applied location at a time, save to use

  // The workers started and maybe still running; ended ones are dropped at the next look.
  mutable std::mutex workers_mutex;
  mutable std::vector<std::shared_ptr<OneShot<>>> workers;

  // " {hint} to {what}", or nothing without a hint.
  std::string hinted(const std::string& what) const {
    return location_hint.empty() ? std::string() : " " + location_hint + " to " + what;
  }

  std::string get(const std::string& url, double timeout_seconds) const {
    platform::HttpRequest request;
    request.url = url;
    request.headers = {{"User-Agent", WEATHER_USER_AGENT}};
    request.timeout_seconds = timeout_seconds;
    request.ca_file = ca_file;
    return http->get(request).body;
  }

  // A status line, unless the program has stopped the sampler.
  void say(const std::string& line) const {
    if (stopped) {
      trace("After stop: " + line);
    } else {
      print_line(line);
    }
  }

  // Runs body(state) on a detached thread that keeps this state alive until it ends.
  template <typename Body>
  void start_worker(const std::string& name, Body body) {
    if (stopped) {
      return;
    }
    auto job = start_background_job(name, [self = shared_from_this(), body = std::move(body)] {
      try {
        // An exception from the body ends here as a trace, so a body that owes the user a report
        // has to catch its own failures first.
        body(*self);
      } catch (...) {
        trace("Weather worker failed: " + current_exception_text());
      }
    });
    std::lock_guard lock(workers_mutex);
    drop_ended_workers_locked();
    workers.push_back(std::move(job));
  }

  void drop_ended_workers_locked() const {
    std::erase_if(workers, [](const std::shared_ptr<OneShot<>>& job) { return job->ready(); });
  }

  // A worker may start another before it ends (a lookup starts its download), so this looks
  // again after each ended one.
  bool wait_until_idle(double timeout_seconds) const {
    // Fixed once, so the time-out covers the whole wait, not each worker.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(timeout_seconds));
    for (;;) {
      std::shared_ptr<OneShot<>> running;
      {
        std::lock_guard lock(workers_mutex);
        drop_ended_workers_locked();
        if (workers.empty()) {
          return true;
        }
        // The copied pointer lets the wait below run without workers_mutex; holding it would block
        // a worker that is starting its successor in start_worker.
        running = workers.front();
      }
      const std::chrono::duration<double> left = deadline - std::chrono::steady_clock::now();
      if (!running->wait_for(std::max(left.count(), 0.0))) {
        return false;
      }
    }
  }

  // Stores a new location in use, label and coordinates in one step, and empties the line.
  // With unless_manual, does nothing once the user has applied a location.
  bool use_location(const std::string& label, double latitude, double longitude,
                    bool unless_manual) {
    std::lock_guard lock(mutex);
    // Checked under the same lock as the store. set_location sets the flag before its worker
    // starts, so an automatic location that got in just before is replaced once the user's own is
    // saved and applied.
    if (unless_manual && manual_location_requested.is_set()) {
      return false;
    }
    city = label;
    coordinates = Coordinates{latitude, longitude};
    // The old line belongs to another place; an empty one also makes get_weather_line ask for a
    // download. The waits go back to zero because the failures were those of the former location.
    cached_weather_line.clear();
    retry_delay = 0.0;
    next_attempt_time = 0.0;
    return true;
  }

  void trigger_fetch_async() {
    // The exchange lets a single caller through; others return and rely on the check at the end of
    // _fetch_weather_sync to notice a changed location.
    if (is_fetching.exchange(true)) {
      return;
    }
    try {
      start_worker("WeatherFetch", [](State& state) { state._fetch_weather_sync(); });
    } catch (const std::exception& exc) {
      is_fetching = false;
      trace("Cannot start the forecast download: " + exception_text(exc));
    }
  }

  void _fetch_weather_sync() {
    std::optional<Coordinates> requested;
    {
      std::lock_guard lock(mutex);
      requested = coordinates;
    }
    if (requested) {
      fetch_for(*requested);
    }
    // Cleared before the coordinates are read again: a location stored after that read finds the
    // flag down and starts its own download, one stored before it is seen as moved. In the other
    // order a change in between could be missed.
    is_fetching = false;
    // A location that changed during the download gets its own download at once; the
    // location's own trigger found this one still in flight.
    bool moved = false;
    {
      std::lock_guard lock(mutex);
      moved = coordinates && coordinates != requested;
    }
    if (moved) {
      trigger_fetch_async();
    }
  }

  void fetch_for(const Coordinates& requested) {
    try {
      const std::string body =
          get(forecast_url(forecast_base_url(), requested.first, requested.second),
              FORECAST_TIMEOUT_SECONDS);
      const ForecastValues values = forecast_values_from_text(body);
      std::string line;
      {
        std::lock_guard lock(mutex);
        // The location may have changed while the download ran without the lock; an answer for the
        // former place must not be cached under the new label. Exact comparison of the doubles
        // works because requested is a copy of the pair.
        if (coordinates == requested) {
          line = weather_line(city, values);
          cached_weather_line = line;
          last_fetch_time = clock->now();
          retry_delay = 0.0;
          next_attempt_time = 0.0;
          reported_failure.clear();
        }
      }
      if (line.empty()) {
        trace("Forecast for a previous location discarded");
        return;
      }
      say("Weather updated: " + line);
    } catch (const std::exception& exc) {
      fetch_failed(requested, exc.what());
    }
  }

  // Delays the next attempt and reports an outage once, when it starts or its cause changes;
  // the next "Weather updated" line marks its end.
  void fetch_failed(const Coordinates& requested, const std::string& reason) {
    bool repeated = false;
    {
      std::lock_guard lock(mutex);
      // A failure for a former location must not delay the new one. From 0 the clamp gives 1 s,
      // then doubling gives 2, 4, 8, 16 and 32; the next, 64, is cut to 60.
      if (coordinates == requested) {
        retry_delay =
            std::clamp(retry_delay * 2.0, FORECAST_RETRY_FIRST_SECONDS, FORECAST_RETRY_MAX_SECONDS);
        next_attempt_time = clock->now() + retry_delay;
      }
      // Recorded even if the location has changed, so the same reason at the new place is only
      // traced. A kept forecast clears it, and a later outage is then reported again.
      repeated = reason == reported_failure;
      reported_failure = reason;
    }
    const std::string message = "Open-Meteo fetch failed: " + reason;
    if (repeated) {
      trace(message);
    } else {
      say(message);
    }
  }

  void _notify_location(const std::string& status, const std::string& message) {
    if (!callback || stopped) {
      say("Weather location " + status + ": " + message);
      return;
    }
    // Failures of the callback stop here; otherwise the handlers of the calling workers would
    // report a location already in use as failed and skip its download.
    try {
      callback(status, message);
    } catch (const std::exception& exc) {
      trace("Weather location callback failed: " + exception_text(exc));
    }
  }

  std::vector<Location> find_locations(const std::string& city_text) {
    return parse_locations(
        get(geocoding_url(geocoding_base_url(), city_text), GEOCODING_TIMEOUT_SECONDS), city_text);
  }

  Location _resolve_city(const std::string& city_text) {
    std::vector<Location> found = find_locations(city_text);
    if (found.empty()) {
      throw WeatherError("No matching city found for '" + city_text + "'.");
    }
    return found.front();
  }

  // Used at start for a stored name without usable coordinates. The coordinates found are not
  // written to the settings, so while those stay as they are the next start searches again.
  void _resolve_city_async(const std::string& city_text) {
    try {
      const Location location = _resolve_city(city_text);
      if (!use_location(city_label(location.name), location.latitude, location.longitude, true)) {
        return;  // the user's choice wins
      }
      _notify_location("ready", "Weather location set to " + location.name + ".");
      trigger_fetch_async();
    } catch (const std::exception& exc) {
      _notify_location("error", "Could not set weather location for '" + city_text +
                                    "': " + exc.what() + hinted("try another city."));
    }
  }

  void _apply_location_async(const Location& location) {
    try {
      {
        // Save and use form one step: with two quick choices A and B, separate steps could leave B
        // in the settings and A in use.
        std::lock_guard apply(apply_mutex);
        const bool saved = config->save_changed([&location](Config& cfg) {
          cfg["weather_city"] = location.name;
          cfg["weather_lat"] = location.latitude;
          cfg["weather_lon"] = location.longitude;
        });
        // Saving comes first, so a failed save leaves the location in use unchanged and only
        // reports the error.
        if (!saved) {
          throw WeatherError(SAVE_FAILED);
        }
        use_location(city_label(location.name), location.latitude, location.longitude, false);
      }
      _notify_location("ready", "Weather location set to " + location.name + ".");
      trigger_fetch_async();
    } catch (const std::exception& exc) {
      _notify_location("error", std::string("Could not save weather location: ") + exc.what());
    }
  }

  void start_locating() {
    if (is_locating.exchange(true)) {
      return;
    }
    try {
      start_worker("GeoLocation", [](State& state) {
        state._init_location_async();
        state.is_locating = false;
      });
    } catch (...) {
      is_locating = false;
      throw;
    }
  }

  // Whether a failed automatic location is due to be looked up again.
  bool locating_due_locked(double now) const {
    // The caller must hold mutex. Until a first automatic lookup has failed, locating_again is
    // false, so asking for the weather does not start a second one.
    return locating_again && !coordinates && now >= next_locate_time &&
           !manual_location_requested.is_set();
  }

  void _init_location_async() {
    try {
      const DetectedLocation detected = parse_geolocation(
          get(geolocation_url(geolocation_base_url()), GEOLOCATION_TIMEOUT_SECONDS));
      const std::string label = city_label(detected.city);
      if (!use_location(label, detected.latitude, detected.longitude, true)) {
        return;
      }
      {
        std::lock_guard lock(mutex);
        locating_again = false;
        reported_locate_failure.clear();
      }
      say("Weather location detected: " + label + " (" + format_fixed(detected.latitude, 2) + ", " +
          format_fixed(detected.longitude, 2) + ")");
      say("");
      trigger_fetch_async();
    } catch (const std::exception& exc) {
      if (manual_location_requested.is_set()) {
        return;
      }
      const std::string message =
          std::string("Automatic weather location could not be determined: ") + exc.what() +
          hinted("enter a city.");
      bool repeated = false;
      {
        std::lock_guard lock(mutex);
        locating_again = true;
        locate_retry_delay = std::clamp(locate_retry_delay * 2.0, FORECAST_RETRY_FIRST_SECONDS,
                                        FORECAST_RETRY_MAX_SECONDS);
        // Nothing fires at this time by itself: a get_weather_line call at or after it starts the
        // lookup.
        next_locate_time = clock->now() + locate_retry_delay;
        repeated = message == reported_locate_failure;
        reported_locate_failure = message;
      }
      if (repeated) {
        trace(message);
      } else {
        _notify_location("error", message);
      }
    }
  }

  void start() {
    const std::optional<Config> stored_city = config->get("weather_city");
    const std::string name = stored_city && stored_city->is_string()
                                 ? std::string(trim_ascii(stored_city->get<std::string>()))
                                 : "";
    const std::optional<double> latitude = stored_coordinate(config->get("weather_lat"));
    const std::optional<double> longitude = stored_coordinate(config->get("weather_lon"));
    {
      std::lock_guard lock(mutex);
      city = city_label(name);
      // Both are needed; a lone latitude or longitude counts as none, and the name or the IP
      // address decides instead.
      if (latitude && longitude) {
        coordinates = Coordinates{*latitude, *longitude};
      }
    }
    try {
      // Stored coordinates win because they need no lookup. A name alone is searched for, and with
      // neither the IP address is used.
      if (latitude && longitude) {
        trigger_fetch_async();
      } else if (!name.empty()) {
        start_worker("WeatherCityLookup",
                     [name](State& state) { state._resolve_city_async(name); });
      } else {
        start_locating();
      }
    } catch (const std::exception& exc) {
      print_line(std::string("Cannot start the weather location lookup: ") + exc.what());
    }
  }
};

WeatherSampler::WeatherSampler() : WeatherSampler(nullptr) {}

WeatherSampler::WeatherSampler(std::shared_ptr<SharedConfig> config, LocationCallback callback,
                               WeatherServices services)
    : _state(std::make_shared<State>()) {
  if (!config) {
    try {
      config = std::make_shared<SharedConfig>(load_config());
    } catch (const std::exception& exc) {
      trace("Weather settings could not be loaded: " + exception_text(exc));
      config = std::make_shared<SharedConfig>(Config::object());
    }
  }
  _state->config = std::move(config);
  _state->callback = std::move(callback);
  _state->http = services.http ? std::move(services.http) : platform::make_http_client();
  _state->clock = services.clock ? std::move(services.clock) : steady_clock();
  _state->ca_file = std::move(services.ca_file);
  _state->location_hint = std::move(services.location_hint);
  // Last, because the workers it starts read the members set above without a lock.
  _state->start();
}

// Drops only this object's reference to the state. It neither waits for workers nor sets stopped,
// so one still running can go on to print or call the callback.
WeatherSampler::~WeatherSampler() = default;

std::string WeatherSampler::get_weather_line() {
  std::string line;
  bool refresh = false;
  const double now = _state->clock->now();
  {
    std::lock_guard lock(_state->mutex);
    if (!_state->coordinates) {
      refresh = _state->locating_due_locked(now);
    }
  }
  if (refresh) {
    try {
      _state->start_locating();
    } catch (const std::exception& exc) {
      trace("Cannot start the weather location lookup: " + exception_text(exc));
    }
    return "";
  }
  {
    std::lock_guard lock(_state->mutex);
    // Looked at again because the lock was released in between and a worker may have stored a
    // location.
    if (!_state->coordinates) {
      return "";
    }
    line = _state->cached_weather_line;
    // The old line is returned while its successor loads. Fetched at 100 s, it is still fresh at
    // 700 s, where the age is exactly 600, and due just after that. After failures
    // next_attempt_time holds the download back.
    refresh = (line.empty() || now - _state->last_fetch_time > WEATHER_REFRESH_AGE_SECONDS) &&
              now >= _state->next_attempt_time;
  }
  if (refresh) {
    _state->trigger_fetch_async();
  }
  return line;
}

void WeatherSampler::trigger_fetch_async() {
  // Ignores next_attempt_time, so an explicit request goes out even during the wait after a
  // failure.
  _state->trigger_fetch_async();
}

std::vector<Location> WeatherSampler::find_locations(const std::string& city) {
  return _state->find_locations(city);
}

void WeatherSampler::set_location(const Location& location) {
  if (location.name.empty()) {
    return;
  }
  // Set before the worker starts, so automatic lookups that end from now on are dropped even while
  // the save is pending. It stays set if the save fails.
  _state->manual_location_requested.set();
  try {
    _state->start_worker("WeatherCityLookup",
                         [location](State& state) { state._apply_location_async(location); });
  } catch (const std::exception& exc) {
    _state->_notify_location("error",
                             std::string("Could not save weather location: ") + exc.what());
  }
}

std::string WeatherSampler::city() const {
  std::lock_guard lock(_state->mutex);
  return _state->city;
}

std::optional<std::pair<double, double>> WeatherSampler::coordinates() const {
  std::lock_guard lock(_state->mutex);
  return _state->coordinates;
}

std::shared_ptr<SharedConfig> WeatherSampler::config() const {
  return _state->config;
}

void WeatherSampler::stop() {
  // Interrupts nothing: work in progress runs to its end. The flag makes start_worker refuse new
  // workers and turns messages into traces.
  _state->stopped = true;
}

bool WeatherSampler::wait_until_idle(double timeout_seconds) const {
  return _state->wait_until_idle(timeout_seconds);
}

}  // namespace pelorin
