#pragma once

// Numbers as text and back, the same way everywhere and whatever the process locale is: the
// board, config.json and the log read "6.7", never "6,7", and every integer field follows one
// rule. The library pelorin_text has no dependencies, so the platform backends and the tools
// use the same rules.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "common/text.h"

namespace pelorin {

// Fixed-point text of the value with the given decimals (0 or more), correctly rounded from the
// exact binary value (ties to even, so 0.125 gives "0.12"), always with "." as the decimal
// point. A negative value that rounds to zero keeps its sign ("-0.0"). Non-finite values give
// "inf", "-inf" or "nan".
inline std::string format_fixed(double value, int decimals) {
  decimals = std::max(decimals, 0);
  // 309 digits before the point at most, plus sign, point and decimals: always enough.
  std::string text(static_cast<std::size_t>(decimals) + 320, '\0');
  const auto result = std::to_chars(text.data(), text.data() + text.size(), value,
                                    std::chars_format::fixed, decimals);
  text.resize(result.ec == std::errc{} ? static_cast<std::size_t>(result.ptr - text.data()) : 0);
  return text;
}

// The shortest decimal text that reads back as the same double, with at least one digit after
// the point, and exponent form below 1e-4 and from 1e16 on: 52.23, 50.0, -0.5, 5e-05, 1e+16.
std::string format_shortest(double value);

// A number text without its blanks around, split into its one optional sign and the rest.
struct SignedText {
  bool negative = false;
  std::string_view unsigned_part;
};
inline SignedText split_sign(std::string_view text) {
  text = trim_ascii(text);
  const bool has_sign = !text.empty() && (text.front() == '+' || text.front() == '-');
  return {has_sign && text.front() == '-', has_sign ? text.substr(1) : text};
}

// What an integer text beyond the range of the type gives.
enum class IntegerOverflow {
  no_value,  // the text is refused
  saturate,  // the nearest end of the range, as for a value that is merely too large
};

// An integer text: optional ASCII white space around, then one optional "+" or "-", then one
// or more ASCII digits ("007" is 7, "-0" is 0) and nothing else. No value for any other text
// (inner blanks, a second sign, "0x10", "1.5", "1e3", empty); a value beyond the range of T
// has no value either, unless the caller asks for saturation.
template <typename T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) std::optional<T> parse_int(
    std::string_view text, IntegerOverflow overflow = IntegerOverflow::no_value) {
  const auto [negative, digits] = split_sign(text);
  if (digits.empty()) {
    return std::nullopt;
  }
  using Magnitude = std::uintmax_t;
  const Magnitude limit =
      negative
          ? (std::is_signed_v<T> ? static_cast<Magnitude>(std::numeric_limits<T>::max()) + 1 : 0)
          : static_cast<Magnitude>(std::numeric_limits<T>::max());
  Magnitude magnitude = 0;
  bool beyond = false;
  // Every character is checked even past the range, so "99999999999999999999x" is no number.
  for (const char c : digits) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const auto digit = static_cast<Magnitude>(c - '0');
    if (!beyond && (magnitude > limit / 10 || (magnitude == limit / 10 && digit > limit % 10))) {
      beyond = true;
    }
    if (!beyond) {
      magnitude = magnitude * 10 + digit;
    }
  }
  if (beyond) {
    if (overflow == IntegerOverflow::no_value) {
      return std::nullopt;
    }
    return negative ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  }
  if (!negative) {
    return static_cast<T>(magnitude);
  }
  if constexpr (std::is_signed_v<T>) {
    // -(max + 1) does not fit as a positive T: build it from -(magnitude - 1) - 1.
    return magnitude == 0 ? T{0} : static_cast<T>(-static_cast<T>(magnitude - 1) - 1);
  } else {
    return T{0};  // "-0"
  }
}

// A decimal number text: optional ASCII white space around, one optional "+" or "-", then a
// decimal number as std::from_chars reads it ("52.52", ".5", "5.", "1e3"). No value for any
// other text, a second sign, or a value that is not finite or beyond the range of a double.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace pelorin
