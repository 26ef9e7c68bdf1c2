#pragma once

#include <stdexcept>

namespace pelorin {

// A weather or location answer that cannot be used; what() is the reason shown to the user.
class WeatherError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace pelorin
