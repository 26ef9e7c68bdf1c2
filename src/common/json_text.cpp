#include "common/json_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/utf8.h"

namespace pelorin {
namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
constexpr std::size_t MAX_NESTING_DEPTH = 200;
constexpr std::size_t MAX_MESSAGE_LENGTH = 160;
constexpr int FIXED_EXPONENT_MIN = -4;
constexpr int FIXED_EXPONENT_LIMIT = 16;

}  // namespace

// The library's message without its "[json.exception...] " tag, valid UTF-8 and short (the
// "last read" part can quote a long stretch of the input).
std::string readable_json_error(const std::exception& exc) {
  std::string_view text = exc.what();
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find("] ");
    if (close != std::string_view::npos) {
      text.remove_prefix(close + 2);
    }
  }
  std::string clean = utf8::truncate(utf8::drop_invalid(text), MAX_MESSAGE_LENGTH);
  for (char& c : clean) {
    if (c == '\n' || c == '\r' || c == '\t') {
      c = ' ';
    }
  }
  return clean;
}

std::size_t json_nesting_depth(std::string_view text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

nlohmann::json parse_json_text(std::string_view text) {
  if (text.substr(0, UTF8_BOM.size()) == UTF8_BOM) {
    throw JsonTextError("Invalid JSON: the text starts with a byte-order mark");
  }
  // Checked before parsing rather than in a parser callback, which makes parsing quadratic.
  if (json_nesting_depth(text) > MAX_NESTING_DEPTH) {
    throw JsonTextError("Invalid JSON: nested too deeply");
  }
  try {
    return nlohmann::json::parse(text);
  } catch (const std::exception& exc) {
    throw JsonTextError("Invalid JSON: " + readable_json_error(exc));
  }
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
  std::string_view exponent_text = sci.substr(e + 1);
  if (!exponent_text.empty() && exponent_text.front() == '+') {
    exponent_text.remove_prefix(1);
  }
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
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
    out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    return out;
  }
  const auto point = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= point) {
    out += digits + std::string(point - digits.size(), '0') + ".0";
  } else {
    out += digits.substr(0, point) + "." + digits.substr(point);
  }
  return out;
}

}  // namespace pelorin
