#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pelorin {

// One facility the daemon relies on. The probe returns why it is unusable, or nothing.
struct Facility {
  std::string name;
  bool required = false;
  std::function<std::optional<std::string>()> probe;
};

// A required facility is missing; the daemon cannot start.
class MissingFacility : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr int MISSING_FACILITY_EXIT_STATUS = 3;

// The facilities of this platform, required ones first.
std::vector<Facility> platform_facilities();

// Probes every facility in order: a missing required one throws MissingFacility naming it;
// each missing optional one prints "Continuing without optional package {name}." and an empty
// line (the reason goes to the verbose trace).
void ensure_packages(const std::vector<Facility>& facilities);

}  // namespace pelorin
