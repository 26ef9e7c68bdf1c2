#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/one_shot.h"
#include "listener/weather/location.h"

namespace pelorin {

// What the prompt needs of the weather sampler.
class WeatherLocations {
 public:
  virtual ~WeatherLocations() = default;
  // Blocks for the search; a failure throws.
  virtual std::vector<Location> find_locations(const std::string& city) = 0;
  // Saves and applies in the background; returns at once.
  virtual void set_location(const Location& location) = 0;
};

inline constexpr const char* PROMPT_TITLE = "Set Weather Location";
inline constexpr const char* PROMPT_LABEL = "Enter a city name to use for the weather forecast:";
inline constexpr const char* PROMPT_HINT =
    "If several matches are found, select the correct city below.";
inline constexpr int PROMPT_POLL_MILLISECONDS = 100;

// The state and actions of one open weather location window, apart from its widgets. Used on
// the window's thread only; each search runs on its own thread ("WeatherCitySearch") and
// delivers its outcome to a slot that poll() reads, so a window closed during a search leaves
// the search to finish unseen.
class WeatherPromptLogic {
 public:
  using LocationsSource = std::function<std::shared_ptr<WeatherLocations>()>;
  using Notify = std::function<void(const std::string& title, const std::string& message)>;

  WeatherPromptLogic(LocationsSource locations, Notify notify, std::string initial_city);

  const std::string& initial_city() const { return _initial_city; }
  const std::string& status() const { return _status; }
  bool lookup_enabled() const { return _lookup_enabled; }
  const std::vector<Location>& locations() const { return _locations; }
  std::optional<int> selected_row() const { return _selected; }
  void select_row(std::optional<int> row);

  // "Look up" and Return: does nothing while a search runs.
  void search(const std::string& entry_text);
  // Takes at most one answer; true when one was taken (the view changed).
  bool poll(const std::string& entry_text);
  // "Use selected city": true when a location was applied and the window is to close.
  bool select_location();

  static std::string row_text(const Location& location);

 private:
  LocationsSource _source;
  Notify _notify;
  std::string _initial_city;
  std::string _status = PROMPT_HINT;
  bool _lookup_enabled = true;
  std::vector<Location> _locations;
  std::optional<int> _selected;
  std::shared_ptr<OneShot<std::vector<Location>>> _search;  // while a search runs
};

}  // namespace pelorin
