/*
 * Encodes key and value pairs for a URL query byte by byte, form_query calling form_encode on both
 * halves of each pair and adding the separators itself.
 */
#include "listener/weather/query_encoding.h"

namespace pelorin {
namespace {

// Explicit ranges keep the test independent of the locale, which isalnum would follow.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-' || c == '~';
}

}  // namespace

std::string form_encode(std::string_view value) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  // The worst case is three output characters for each input byte.
  out.reserve(value.size() * 3);
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // The high half of the byte comes first: "é", the bytes C3 A9 in UTF-8, becomes "%C3%A9".
      // The byte must be unsigned, or the shift could give a negative index.
      out += HEX[c >> 4];
      out += HEX[c & 0x0F];
    }
  }
  return out;
}

std::string form_query(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    // Puts "&" between pairs only; out is non-empty after the first pair even if its key and value
    // are empty, because "=" is always added.
    if (!out.empty()) {
      out += '&';
    }
    out += form_encode(key);
    out += '=';
    out += form_encode(value);
  }
  return out;
}

}  // namespace pelorin
