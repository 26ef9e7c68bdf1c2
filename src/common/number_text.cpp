#include "common/number_text.h"

#include <cmath>

namespace pelorin {

std::optional<double> parse_decimal(std::string_view text) {
  const auto [negative, number] = split_sign(text);
  // from_chars reads a "-" of its own: a second sign must not pass.
  if (number.empty() || number.front() == '+' || number.front() == '-') {
    return std::nullopt;
  }
  double value = 0.0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace pelorin
