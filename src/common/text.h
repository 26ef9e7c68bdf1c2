#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelorin {

// The text without ASCII white space (space, \t, \n, \v, \f, \r) at either end.
inline std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view SPACE = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(SPACE);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(SPACE) - first + 1);
}

// Letter case of ASCII letters only, whatever the process locale is (the tray runs under the
// user's locale, where std::tolower may change bytes of UTF-8 text); other bytes stay.
constexpr char to_lower_ascii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char to_upper_ascii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
inline std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = to_lower_ascii(c);
  }
  return out;
}
inline std::string to_upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = to_upper_ascii(c);
  }
  return out;
}

// Comparisons that ignore the case of ASCII letters.
constexpr bool equals_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower_ascii(a[i]) != to_lower_ascii(b[i])) {
      return false;
    }
  }
  return true;
}
constexpr bool starts_with_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ci(text.substr(0, prefix.size()), prefix);
}

// Text for a line to the board: every control character (C0, DEL and the UTF-8 encoded C1
// range) becomes one space, so outside text can neither end the line nor drive the display.
inline std::string blank_control(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) {
      out.push_back(' ');
    } else if (byte == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out.push_back(' ');
      ++i;
    } else {
      out.push_back(static_cast<char>(byte));
    }
  }
  return out;
}

// Text from outside (the board) made safe to print on one line: control characters (C0, DEL
// and the UTF-8 encoded C1 range) become escapes such as \r, \x1b or \u009b, so they can
// neither break a log line nor drive the terminal. Everything else stays as it is.
inline std::string escape_control(std::string_view text) {
  constexpr std::string_view HEX = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      out.push_back(HEX[byte >> 4]);
      out.push_back(HEX[byte & 0x0F]);
    } else if (byte == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      const auto code = static_cast<unsigned char>(text[++i]);
      out += "\\u00";
      out.push_back(HEX[code >> 4]);
      out.push_back(HEX[code & 0x0F]);
    } else {
      out.push_back(static_cast<char>(byte));
    }
  }
  return out;
}

}  // namespace pelorin
