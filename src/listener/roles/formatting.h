#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelorin {

inline constexpr std::size_t DEFAULT_FIELD_LENGTH = 48;

// Makes host text safe for a line field: "|" becomes "/", every control character (CR, LF, TAB,
// ESC, DEL, C1 ...) becomes a space, and the
// result is cut to max_length code points (never splitting a UTF-8 sequence).
std::string sanitize_field(const std::optional<std::string>& value,
                           std::size_t max_length = DEFAULT_FIELD_LENGTH);
std::string sanitize_field(std::string_view value, std::size_t max_length = DEFAULT_FIELD_LENGTH);
std::string sanitize_field(long long value, std::size_t max_length = DEFAULT_FIELD_LENGTH);

// A byte count as mebibytes or gibibytes: 5.50M, 100M, 16.0G. Absent gives "0M".
std::string format_bytes(std::optional<std::uint64_t> byte_count);

// Text reduced to ASCII: Polish letters mapped, NFKD, then every non-ASCII code point dropped.
std::string to_clean_ascii(std::string_view text);

}  // namespace pelorin
