/*
 * Turns host values into short texts for the device's line protocol. The sanitize_field overloads
 * all end in the string_view one, which cleans before it cuts. to_clean_ascii goes further and
 * reduces text to plain ASCII through mapping, decomposition and a final filter.
 */
#include "listener/roles/formatting.h"

#include <array>
#include <utility>

#include "common/number_text.h"
#include "common/text.h"
#include "common/utf8.h"
#include "platform/unicode.h"

namespace pelorin {
namespace {

constexpr double BYTES_PER_MEBIBYTE = 1048576.0;
constexpr double MEBIBYTES_PER_GIBIBYTE = 1024.0;

// Letters without a Unicode decomposition (Ł, ł) would be lost by the ASCII step; the rest
// decompose to the same letters anyway, but mapping them directly keeps the table complete.
constexpr std::array<std::pair<char32_t, char>, 18> POLISH_MAP = {{
    {U'\u0141', 'L'},
    {U'\u0142', 'l'},
    {U'\u0104', 'A'},
    {U'\u0105', 'a'},
    {U'\u0106', 'C'},
    {U'\u0107', 'c'},
    {U'\u0118', 'E'},
    {U'\u0119', 'e'},
    {U'\u0143', 'N'},
    {U'\u0144', 'n'},
    {U'\u00D3', 'O'},
    {U'\u00F3', 'o'},
    {U'\u015A', 'S'},
    {U'\u015B', 's'},
    {U'\u0179', 'Z'},
    {U'\u017A', 'z'},
    {U'\u017B', 'Z'},
    {U'\u017C', 'z'},
}};

char32_t map_polish(char32_t cp) {
  for (const auto& [from, to] : POLISH_MAP) {
    if (from == cp) {
      return static_cast<char32_t>(to);
    }
  }
  return cp;
}

}  // namespace

std::string sanitize_field(std::string_view value, std::size_t max_length) {
  // Invalid bytes are dropped first so the finished line is always valid UTF-8.
  std::string cleaned = blank_control(utf8::drop_invalid(value));
  // Going byte by byte is fine here: in UTF-8 the bytes of a multi-byte character are all 0x80 or
  // above, so none equals "|".
  for (char& c : cleaned) {
    if (c == '|') {
      c = '/';
    }
  }
  return utf8::truncate(cleaned, max_length);
}

std::string sanitize_field(const std::optional<std::string>& value, std::size_t max_length) {
  if (!value) {
    return {};
  }
  // The explicit view selects the overload above; a plain std::string converts equally well to
  // either parameter type, which would make the call ambiguous.
  return sanitize_field(std::string_view(*value), max_length);
}

std::string sanitize_field(long long value, std::size_t max_length) {
  return sanitize_field(std::string_view(std::to_string(value)), max_length);
}

std::string format_bytes(std::optional<std::uint64_t> byte_count) {
  if (!byte_count) {
    return "0M";
  }
  const double megabytes = static_cast<double>(*byte_count) / BYTES_PER_MEBIBYTE;
  // Decimals shrink as the value grows: 5.5 MiB gives "5.50M", 52.5 gives "52.5M", 1536 gives
  // "1.5G". The limits are tested before rounding, so 9.999 MiB prints as "10.00M".
  if (megabytes >= MEBIBYTES_PER_GIBIBYTE) {
    return format_fixed(megabytes / MEBIBYTES_PER_GIBIBYTE, 1) + "G";
  }
  if (megabytes >= 100.0) {
    return format_fixed(megabytes, 0) + "M";
  }
  if (megabytes >= 10.0) {
    return format_fixed(megabytes, 1) + "M";
  }
  return format_fixed(megabytes, 2) + "M";
}

std::string to_clean_ascii(std::string_view text) {
  if (text.empty()) {
    return {};
  }
  std::u32string mapped = utf8::decode(text);
  for (char32_t& cp : mapped) {
    cp = map_polish(cp);
  }
  // Decomposition splits an accented letter into its base and a combining mark: "é" becomes "e"
  // plus U+0301, and the filter below keeps the "e".
  const std::string decomposed = platform::nfkd(utf8::encode(mapped));
  std::string out;
  out.reserve(decomposed.size());
  for (char c : decomposed) {
    // Without the cast, a signed char would make bytes from 0x80 up negative and let them pass the
    // test.
    if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace pelorin
