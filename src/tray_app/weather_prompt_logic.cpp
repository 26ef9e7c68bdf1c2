/*
 * Searches for a city in the background and applies the match the user picks. search() starts the
 * job and turns lookups off; poll() has to be called until it takes the answer, fills the list and
 * turns them on again; select_location() then passes the selected row to the service. The status
 * text carries the outcome of each step that fails or finds matches. The list and the selection
 * are reset together, so a row cannot refer to an older list.
 */
#include "tray_app/weather_prompt_logic.h"

#include <exception>

#include "common/background_job.h"
#include "common/number_text.h"
#include "common/text.h"

namespace pelorin {

WeatherPromptLogic::WeatherPromptLogic(LocationsSource locations, Notify notify,
                                       std::string initial_city)
    : _source(std::move(locations)),
      _notify(std::move(notify)),
      _initial_city(std::move(initial_city)) {}

// A row outside the list counts as no selection: with 3 locations, 0 to 2 are kept, while -1 or 3
// clears it.
void WeatherPromptLogic::select_row(std::optional<int> row) {
  if (row && (*row < 0 || *row >= static_cast<int>(_locations.size()))) {
    row.reset();
  }
  _selected = row;
}

void WeatherPromptLogic::search(const std::string& entry_text) {
  if (!_lookup_enabled) {
    return;
  }
  const std::string city = std::string(trim_ascii(entry_text));
  if (city.empty()) {
    _status = "Enter a city name first.";
    return;
  }
  std::shared_ptr<WeatherLocations> service = _source ? _source() : nullptr;
  if (!service) {
    _status = "Weather service is not ready yet.";
    if (_notify) {
      _notify("Weather Location", "Weather service is not ready yet. Try again shortly.");
    }
    return;
  }
  // The returns above leave earlier results in place and lookups on; from here the old results are
  // gone.
  _lookup_enabled = false;
  _status = "Searching for '" + city + "'...";
  _locations.clear();
  _selected.reset();
  // The thread owns the service and its slot, so it may outlive this window.
  try {
    _search = start_background_job("WeatherCitySearch",
                                   [service, city] { return service->find_locations(city); });
  } catch (const std::exception& exc) {
    // No job is running, so poll() would have no answer with which to turn lookups on again.
    _lookup_enabled = true;
    _status = std::string("City lookup failed: ") + exc.what();
  }
}

bool WeatherPromptLogic::poll(const std::string& entry_text) {
  if (!_search || !_search->ready()) {
    return false;
  }
  // The slot is given up before take(), which may throw, so a failed search is reported once.
  const std::shared_ptr<OneShot<std::vector<Location>>> search = std::move(_search);
  _search.reset();
  _lookup_enabled = true;
  std::vector<Location> found;
  try {
    found = search->take();
  } catch (const std::exception& exc) {
    _status = std::string("City lookup failed: ") + exc.what();
    return true;
  } catch (...) {
    _status = "City lookup failed: unknown error";
    return true;
  }
  if (found.empty()) {
    _status = "No matching cities found for '" + std::string(trim_ascii(entry_text)) + "'.";
    return true;
  }
  _locations = std::move(found);
  _selected = 0;
  _status =
      "Found " + std::to_string(_locations.size()) + " match(es). Select the correct location.";
  return true;
}

bool WeatherPromptLogic::select_location() {
  // A negative row needs no test here, because select_row() and poll() never store one.
  if (!_selected || *_selected >= static_cast<int>(_locations.size())) {
    _status = "Select a city from the results first.";
    return false;
  }
  std::shared_ptr<WeatherLocations> service = _source ? _source() : nullptr;
  if (service) {
    service->set_location(_locations[static_cast<std::size_t>(*_selected)]);
  }
  return true;
}

// The coordinates tell cities of the same name apart, as in "Springfield (39.800, -89.650)".
std::string WeatherPromptLogic::row_text(const Location& location) {
  return location.name + " (" + format_fixed(location.latitude, 3) + ", " +
         format_fixed(location.longitude, 3) + ")";
}

}  // namespace pelorin
