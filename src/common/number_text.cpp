#include "common/number_text.h"

#include <array>
#include <charconv>
#include <system_error>

namespace pelorin {

std::string format_fixed(double value, int decimals) {
  // 309 digits before the point at most, plus sign, point and decimals.
  std::array<char, 400> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                    std::chars_format::fixed, decimals);
  if (result.ec != std::errc{}) {
    return value < 0 ? "-0" : "0";
  }
  return std::string(buffer.data(), result.ptr);
}

}  // namespace pelorin
