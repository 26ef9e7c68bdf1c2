#pragma once

#include <string>

namespace pelorin {

// One weather location: a match of a city search, or what the user applies.
struct Location {
  std::string name;  // place, first-level region and country joined by ", "
  double latitude = 0.0;
  double longitude = 0.0;

  friend bool operator==(const Location&, const Location&) = default;
};

}  // namespace pelorin
