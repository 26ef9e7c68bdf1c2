/*
 * Turns doubles into text and back without keeping any state. parse_decimal takes the sign off
 * itself and lets std::from_chars read the rest. format_shortest has std::to_chars find the
 * shortest digits in scientific form, takes that text apart into sign, digits and exponent, and
 * sets the decimal point anew.
 */
#include "common/number_text.h"

#include <array>
#include <cmath>
#include <cstdlib>

namespace pelorin {
namespace {

// The decimal exponents that format_shortest writes without exponent form.
constexpr int FIXED_EXPONENT_MIN = -4;
constexpr int FIXED_EXPONENT_LIMIT = 16;

}  // namespace

std::optional<double> parse_decimal(std::string_view text) {
  const auto [negative, number] = split_sign(text);
  // from_chars reads a "-" of its own: a second sign must not pass.
  if (number.empty() || number.front() == '+' || number.front() == '-') {
    return std::nullopt;
  }
  double value = 0.0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  // The end test refuses text left over, as in "1.5x"; the finite test refuses "inf" and "nan",
  // which from_chars reads as numbers.
  if (error != std::errc() || end != number.data() + number.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::string format_shortest(double value) {
  if (std::isnan(value)) {
    return "nan";
  }
  if (std::isinf(value)) {
    return value < 0 ? "-inf" : "inf";
  }
  std::array<char, 64> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                    std::chars_format::scientific);
  const std::string_view sci(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
  // sci is [-]d[.ddd]e(+|-)dd
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  const std::string_view exponent_text = sci.substr(e + 1);
  // parse_int takes the sign and the leading zero, so "-05" gives -5.
  const int exponent = parse_int<int>(exponent_text).value_or(0);
  std::string sign;
  if (!mantissa.empty() && mantissa.front() == '-') {
    sign = "-";
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') {
      digits += c;
    }
  }
  if (exponent < FIXED_EXPONENT_MIN || exponent >= FIXED_EXPONENT_LIMIT) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) {
      out += "." + digits.substr(1);
    }
    const int magnitude = std::abs(exponent);
    out += exponent < 0 ? "e-" : "e+";
    if (magnitude < 10) {
      out += '0';
    }
    out += std::to_string(magnitude);
    return out;
  }
  std::string out = sign;
  if (exponent < 0) {
    // 0.00123 arrives as digits "123" and exponent -3: two zeros go in after "0.", then the
    // digits.
    out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    return out;
  }
  // Digits before the point: 52.23 has exponent 1, so "5223" splits after two; 50 has the single
  // digit "5", padded to "50" before ".0".
  const auto point = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= point) {
    out += digits + std::string(point - digits.size(), '0') + ".0";
  } else {
    out += digits.substr(0, point) + "." + digits.substr(point);
  }
  return out;
}

}  // namespace pelorin
