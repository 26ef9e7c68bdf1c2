/*
 * Judges host lines one at a time against a fixed grammar, then the framing of batches across
 * lines. check_host_line refuses empty, carriage-return and badly encoded lines, looks for a known
 * prefix, hands the remainder to that entry's check, and falls back to whole-line matches. The
 * checks build on split_fields and small number and text tests, and report by string: empty means
 * accepted, otherwise it says what is wrong. HostStreamChecker::feed takes that result with the
 * same line and keeps a small state machine, so lines must reach it in stream order, with finish
 * at the end.
 */
#include "host_line_grammar.h"

#include <array>
#include <cstdint>
#include <functional>

namespace pelorin::board {
namespace {

using Fields = std::vector<std::string_view>;

// This limit and those for media text, process name and status count code points, not bytes,
// because check_text_field compares them with utf8_length.
constexpr std::size_t SYSINFO_FIELD_LIMIT = 48;
constexpr std::size_t MEDIA_TEXT_LIMIT = 40;
constexpr std::size_t PROCESS_NAME_LIMIT = 23;
constexpr std::size_t PROCESS_PID_LIMIT = 9;
constexpr std::size_t PROCESS_STATUS_LIMIT = 11;
// Compared with a byte count in check_weather, which equals the character count there because the
// same check demands printable ASCII.
constexpr std::size_t WEATHER_PLACE_LIMIT = 20;
// Serves twice: as the largest chunk check_cover_data accepts, and as the size below which
// _feed_cover takes a chunk to be the last. The message in check_cover_data spells out 256, so a
// new value means editing that too.
constexpr std::size_t COVER_CHUNK = 256;
constexpr int HIGHEST_TEMPERATURE = 200;

bool starts_with(std::string_view text, std::string_view prefix) {
  // substr clamps the length, so a text shorter than the prefix compares unequal instead of being
  // read past its end.
  return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  // The size test must come first: without it the unsigned subtraction would wrap and substr would
  // throw.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Code points of valid UTF-8, or absent.
std::optional<std::size_t> utf8_length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    // The cast matters where char is signed: a byte such as 0xC3 would otherwise be negative and
    // pass as ASCII below.
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    if (lead < 0x80) {
      extra = 0;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      // 0xC0 and 0xC1 are left out of this range because they could only start overlong forms of
      // ASCII characters.
      extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
    } else {
      return std::nullopt;
    }
    // The last continuation byte sits at i + extra, so that index must exist. A text ending in a
    // lone 0xC3 has i + 1 equal to its size and is refused.
    if (extra > 0 && i + extra >= text.size()) {
      return std::nullopt;
    }
    for (std::size_t k = 1; k <= extra; ++k) {
      // Continuation bytes have the bit pattern 10xxxxxx; the mask keeps just the top two bits for
      // the comparison.
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        return std::nullopt;
      }
    }
    i += extra + 1;
  }
  return count;
}

bool is_ascii_printable(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E) {
      return false;
    }
  }
  return true;
}

// Works on UTF-8 byte by byte, since the bytes of multi-byte characters are 0x80 or above and
// cannot match.
bool has_control(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      return true;
    }
  }
  return false;
}

// Plain decimal: optional "-", no leading zeros, no "+"; "-0" is no number.
std::optional<long long> plain_integer(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  std::string_view digits = negative ? text.substr(1) : text;
  // Twelve digits keep the value at or below 999999999999, so the multiplication further down
  // cannot overflow.
  if (digits.empty() || digits.size() > 12) {
    return std::nullopt;
  }
  for (char c : digits) {
    if (!is_digit(c)) {
      return std::nullopt;
    }
  }
  // Refuses "07" but lets a single "0" through.
  if (digits.size() > 1 && digits.front() == '0') {
    return std::nullopt;
  }
  long long value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
  }
  if (negative && value == 0) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// Both bounds are inclusive. After a true result the same text is known to parse, so callers
// dereference plain_integer without another test.
bool integer_in(std::string_view text, long long low, long long high) {
  auto value = plain_integer(text);
  return value && *value >= low && *value <= high;
}

// A rounded figure with exactly `decimals` decimals; "-0.0" is what rounding a small negative
// value gives, so it counts.
bool fixed_point(std::string_view text, std::size_t decimals) {
  // The sign is dropped and only the rest is judged, so unlike plain_integer this accepts "-0".
  if (!text.empty() && text.front() == '-') {
    text.remove_prefix(1);
  }
  const auto dot = text.find('.');
  std::string_view whole = decimals == 0 ? text : text.substr(0, dot);
  // For "12.5" with one decimal, dot is 2 and 4 - 2 - 1 leaves 1 digit, which matches.
  if (decimals > 0 && (dot == std::string_view::npos || text.size() - dot - 1 != decimals)) {
    return false;
  }
  if (decimals == 0 && dot != std::string_view::npos) {
    return false;
  }
  if (whole.empty() || (whole.size() > 1 && whole.front() == '0')) {
    return false;
  }
  for (char c : whole) {
    if (!is_digit(c)) {
      return false;
    }
  }
  if (decimals > 0) {
    // A second dot would land in this part and fail as a non-digit.
    for (char c : text.substr(dot + 1)) {
      if (!is_digit(c)) {
        return false;
      }
    }
  }
  return true;
}

bool fixed_point_with_unit(std::string_view text, std::size_t decimals, std::string_view unit) {
  // ends_with runs first, so the subtraction cannot wrap; "3.2mm" leaves "3.2" for the number
  // test.
  return ends_with(text, unit) && fixed_point(text.substr(0, text.size() - unit.size()), decimals);
}

// format_bytes: 5.50M, 12.3M, 100M, 16.0G.
bool size_text(std::string_view text) {
  // One character cannot hold both a number and a unit, and back() must not be called on an empty
  // text.
  if (text.size() < 2) {
    return false;
  }
  const char unit = text.back();
  std::string_view number = text.substr(0, text.size() - 1);
  // G values carry exactly one decimal, while M values may have none, one or two: "16G" fails and
  // "100M" passes.
  if (unit == 'G') {
    return fixed_point(number, 1);
  }
  return unit == 'M' &&
         (fixed_point(number, 0) || fixed_point(number, 1) || fixed_point(number, 2));
}

bool day_name(std::string_view text, std::string_view fallback) {
  static constexpr std::array<std::string_view, 7> DAYS = {"Mon", "Tue", "Wed", "Thu",
                                                           "Fri", "Sat", "Sun"};
  for (auto day : DAYS) {
    if (text == day) {
      return true;
    }
  }
  // The fallback is the one other word allowed in place of a weekday, and it differs by field:
  // "Tomorrow" for one, "Day+2" for the other.
  return text == fallback;
}

bool days_in_month_ok(long long year, long long month, long long day) {
  static constexpr std::array<int, 12> DAYS = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2024 is a leap year; 1900 is not, as it divides by 100 but not by 400; 2000 is.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // month becomes an array index, so it must already be 1 to 12. check_time tests its range before
  // calling.
  const int limit = DAYS[static_cast<std::size_t>(month - 1)] + ((month == 2 && leap) ? 1 : 0);
  return day >= 1 && day <= limit;
}

std::string field_error(std::size_t index, std::string_view what) {
  // Indexes count from 0 in the code and from 1 in messages, so index 2 is reported as "field 3".
  return "field " + std::to_string(index + 1) + " " + std::string(what);
}

// Must pass before a caller reads fields by fixed position, since those positions exist only when
// the count is right.
std::string check_count(const Fields& fields, std::size_t expected) {
  if (fields.size() != expected) {
    return std::to_string(fields.size()) + " fields, expected " + std::to_string(expected);
  }
  return {};
}

// The encoding test comes first because a length in characters exists only for well-formed text.
// index must lie within fields, which the callers ensure through check_count.
std::string check_text_field(const Fields& fields, std::size_t index, std::size_t limit,
                             bool ascii_only) {
  const auto field = fields[index];
  auto length = utf8_length(field);
  if (!length) {
    return field_error(index, "is not valid UTF-8");
  }
  if (*length > limit) {
    return field_error(
        index, "has " + std::to_string(*length) + " characters, at most " + std::to_string(limit));
  }
  if (has_control(field)) {
    return field_error(index, "holds a control character");
  }
  if (ascii_only && !is_ascii_printable(field)) {
    return field_error(index, "is not plain ASCII");
  }
  return {};
}

std::string check_stat(std::string_view body) {
  const auto fields = split_fields(body, ',');
  if (auto error = check_count(fields, 5); !error.empty()) {
    return error;
  }
  for (std::size_t i = 0; i < 4; ++i) {
    if (!integer_in(fields[i], 0, 100)) {
      return field_error(i, "is not a percentage 0 to 100");
    }
  }
  // The last field carries no reading; just the literal "1" is accepted.
  return fields[4] == "1" ? std::string() : field_error(4, "is not the constant 1");
}

std::string check_temp(std::string_view body) {
  const auto fields = split_fields(body, ',');
  if (auto error = check_count(fields, 4); !error.empty()) {
    return error;
  }
  for (std::size_t i = 0; i < 4; ++i) {
    // -1 marks a missing reading, so it is the one negative value let through.
    if (!integer_in(fields[i], -1, HIGHEST_TEMPERATURE)) {
      return field_error(i, "is not a whole temperature (-1 for none)");
    }
  }
  return {};
}

std::string check_time(std::string_view body) {
  const auto fields = split_fields(body, ',');
  if (auto error = check_count(fields, 6); !error.empty()) {
    return error;
  }
  // Field order is year, month, day, hour, minute, second. The day range here ignores the month,
  // which days_in_month_ok settles afterwards.
  static constexpr std::array<std::array<long long, 2>, 6> RANGES = {
      {{1000, 9999}, {1, 12}, {1, 31}, {0, 23}, {0, 59}, {0, 59}}};
  std::array<long long, 6> values{};
  for (std::size_t i = 0; i < 6; ++i) {
    if (!integer_in(fields[i], RANGES[i][0], RANGES[i][1])) {
      return field_error(i, "is out of range or not a plain integer");
    }
    values[i] = *plain_integer(fields[i]);
  }
  // With 2023,2,29,0,0,0 each field passes its own range, but February 2023 ends at 28, so the day
  // is refused.
  return days_in_month_ok(values[0], values[1], values[2]) ? std::string()
                                                           : field_error(2, "is past the month");
}

std::string check_sysinfo(std::string_view body) {
  const auto fields = split_fields(body, '|');
  if (auto error = check_count(fields, 8); !error.empty()) {
    return error;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (auto error = check_text_field(fields, i, SYSINFO_FIELD_LIMIT, false); !error.empty()) {
      return error;
    }
  }
  if (fields[6] != "Unknown" && !size_text(fields[6])) {
    return field_error(6, "is no size text");
  }
  if (fields[7] != "Unknown") {
    // The split must give exactly two parts: "5.5G/16.0G" passes while a lone "16.0G" fails.
    const auto parts = split_fields(fields[7], '/');
    if (parts.size() != 2 || !size_text(parts[0]) || !size_text(parts[1])) {
      return field_error(7, "is not used/total size texts");
    }
  }
  return {};
}

std::string check_weather(std::string_view body) {
  const auto f = split_fields(body, '|');
  if (auto error = check_count(f, 22); !error.empty()) {
    return error;
  }
  using Check = std::function<bool(std::string_view)>;
  const Check text = [](std::string_view v) { return !v.empty() && is_ascii_printable(v); };
  const Check one_decimal = [](std::string_view v) { return fixed_point(v, 1); };
  const Check whole = [](std::string_view v) { return fixed_point(v, 0); };
  const Check whole_or_dash = [](std::string_view v) { return v == "-" || fixed_point(v, 0); };
  const Check rain = [](std::string_view v) { return fixed_point_with_unit(v, 1, "mm"); };
  const Check rain_or_dash = [](std::string_view v) {
    return v == "--mm" || fixed_point_with_unit(v, 1, "mm");
  };
  // Entry i judges field i, so this order is the field order, and moving an entry changes which
  // field it judges. The count test above demands the same 22, which keeps f[i] in range.
  const std::array<Check, 22> checks = {
      [](std::string_view v) { return v.size() <= WEATHER_PLACE_LIMIT && is_ascii_printable(v); },
      one_decimal,
      one_decimal,
      text,
      [](std::string_view v) {
        // ends_with has already proved that the text is not empty, so size() - 1 cannot wrap.
        return ends_with(v, "%") && integer_in(v.substr(0, v.size() - 1), 0, 100);
      },
      [](std::string_view v) { return fixed_point_with_unit(v, 1, "km/h"); },
      rain,
      [](std::string_view v) { return fixed_point_with_unit(v, 0, "hPa"); },
      whole,
      whole,
      [](std::string_view v) { return day_name(v, "Tomorrow"); },
      text,
      whole_or_dash,
      whole_or_dash,
      [](std::string_view v) { return day_name(v, "Day+2"); },
      text,
      whole_or_dash,
      whole_or_dash,
      one_decimal,
      rain,
      rain_or_dash,
      rain_or_dash,
  };
  for (std::size_t i = 0; i < checks.size(); ++i) {
    if (!checks[i](f[i])) {
      return field_error(i, "has the wrong form");
    }
  }
  return {};
}

std::string check_proc_row(std::string_view body) {
  const auto fields = split_fields(body, '|');
  if (auto error = check_count(fields, 8); !error.empty()) {
    return error;
  }
  if (!integer_in(fields[0], 0, 100000)) {
    return field_error(0, "is no row index");
  }
  if (auto error = check_text_field(fields, 1, PROCESS_NAME_LIMIT, false); !error.empty()) {
    return error;
  }
  // The sign needs its own test because "-1" is a plain integer too and fits the length limit.
  if (fields[2].empty() || fields[2].size() > PROCESS_PID_LIMIT || !plain_integer(fields[2]) ||
      *plain_integer(fields[2]) < 0) {
    return field_error(2, "is no process id of at most 9 digits");
  }
  if (auto error = check_text_field(fields, 3, PROCESS_STATUS_LIMIT, false); !error.empty()) {
    return error;
  }
  if (fields[3].empty()) {
    return field_error(3, "is empty");
  }
  // The length does the range test: one-decimal values below 100 take at most 4 characters, as in
  // "99.9", so a text of 5 can only be "100.0".
  if (!fixed_point(fields[4], 1) || fields[4].front() == '-' || fields[4].size() > 5 ||
      (fields[4].size() == 5 && fields[4] != "100.0")) {
    return field_error(4, "is no CPU share 0.0 to 100.0");
  }
  const auto clock = split_fields(fields[5], ':');
  // With bounded set, a first digit of at most 5 caps the pair at 59.
  auto two_digits = [](std::string_view v, bool bounded) {
    return v.size() == 2 && is_digit(v[0]) && is_digit(v[1]) && (!bounded || v[0] <= '5');
  };
  // Hours may run past two digits, so "123:04:05" passes. The size test also guards clock[1] and
  // clock[2], which are read only when hours_ok holds.
  bool hours_ok = clock.size() == 3 && clock[0].size() >= 2;
  for (std::size_t i = 0; hours_ok && i < clock[0].size(); ++i) {
    hours_ok = is_digit(clock[0][i]);
  }
  if (!hours_ok || !two_digits(clock[1], true) || !two_digits(clock[2], true)) {
    return field_error(5, "is no HH:MM:SS CPU time");
  }
  for (std::size_t i : {6u, 7u}) {
    if (!size_text(fields[i])) {
      return field_error(i, "is no size text");
    }
  }
  return {};
}

std::string check_media(std::string_view line, std::string_view body) {
  const auto fields = split_fields(body, '|');
  if (auto error = check_count(fields, 5); !error.empty()) {
    return error;
  }
  if (!integer_in(fields[0], 0, 2)) {
    return field_error(0, "is no status 0, 1 or 2");
  }
  // Status 0 allows one fixed form, so the whole line is compared and its other fields are not
  // examined one by one.
  if (fields[0] == "0") {
    return line == "MEDIA:0|0|0||" ? std::string() : "status 0 is only the nothing-playing line";
  }
  // plain_integer stops at 12 digits, which is below 1LL << 40, so the digit limit is what refuses
  // larger numbers here.
  if (!integer_in(fields[1], 0, 1LL << 40) || !integer_in(fields[2], 0, 1LL << 40)) {
    return "position or duration is no whole number of seconds";
  }
  const auto position = *plain_integer(fields[1]);
  const auto duration = *plain_integer(fields[2]);
  // A duration of 0 switches the comparison off: position 30 with duration 0 is accepted, position
  // 30 with duration 20 is not.
  if (duration > 0 && position > duration) {
    return "position passes the duration";
  }
  for (std::size_t i : {3u, 4u}) {
    if (auto error = check_text_field(fields, i, MEDIA_TEXT_LIMIT, true); !error.empty()) {
      return error;
    }
  }
  return {};
}

// Looks at one chunk alone, for size and alphabet; the total length and the sequence of chunks are
// left to _feed_cover.
std::string check_cover_data(std::string_view body) {
  if (body.empty() || body.size() > COVER_CHUNK) {
    return "chunk of " + std::to_string(body.size()) + " characters, expected 1 to 256";
  }
  for (char c : body) {
    const bool base64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) ||
                        c == '+' || c == '/' || c == '=';
    if (!base64) {
      return "chunk holds a character outside base64";
    }
  }
  return {};
}

bool colour(std::string_view text) {
  if (text.size() != 7 || text[0] != '#') {
    return false;
  }
  // Lower-case hex digits are refused, so "#1A2B3C" passes and "#1a2b3c" does not.
  for (char c : text.substr(1)) {
    if (!is_digit(c) && !(c >= 'A' && c <= 'F')) {
      return false;
    }
  }
  return true;
}

// One table entry. check runs only once the line has matched prefix; body is the text behind the
// prefix, and line is the full text, which check_media needs for its status 0 comparison.
struct Prefixed {
  std::string_view prefix;
  HostLineKind kind;
  std::function<std::string(std::string_view line, std::string_view body)> check;
};

// Built on the first call and shared afterwards. No prefix begins another, so at most one entry
// matches and the order is free. A new prefix that starts with an existing one would have to stand
// before it, as the first match wins.
const std::vector<Prefixed>& prefixed_lines() {
  auto flag = [](std::string_view, std::string_view b) {
    return (b == "0" || b == "1") ? std::string() : "is no flag 0 or 1";
  };
  auto colour_value = [](std::string_view, std::string_view b) {
    return colour(b) ? std::string() : "is no #RRGGBB colour in upper case";
  };
  static const std::vector<Prefixed> TABLE = {
      {"VOL_SYNC:", HostLineKind::vol_sync,
       [](std::string_view, std::string_view b) {
         return integer_in(b, 0, 100) ? std::string() : "volume is no percentage 0 to 100";
       }},
      {"MUTE_SYNC:", HostLineKind::mute_sync, flag},
      {"SYSINFO:", HostLineKind::sysinfo,
       [](std::string_view, std::string_view b) { return check_sysinfo(b); }},
      {"TIME:", HostLineKind::time,
       [](std::string_view, std::string_view b) { return check_time(b); }},
      {"WEATHER:", HostLineKind::weather,
       [](std::string_view, std::string_view b) { return check_weather(b); }},
      {"STAT:", HostLineKind::stat,
       [](std::string_view, std::string_view b) { return check_stat(b); }},
      {"TEMP:", HostLineKind::temp,
       [](std::string_view, std::string_view b) { return check_temp(b); }},
      {"PROCBEGIN:", HostLineKind::proc_begin,
       [](std::string_view, std::string_view b) {
         return integer_in(b, 0, 100000) ? std::string() : "row count is no whole number";
       }},
      {"PROCROW:", HostLineKind::proc_row,
       [](std::string_view, std::string_view b) { return check_proc_row(b); }},
      {"MEDIA:", HostLineKind::media,
       [](std::string_view l, std::string_view b) { return check_media(l, b); }},
      {"MPOS:", HostLineKind::media_position,
       [](std::string_view, std::string_view b) {
         return integer_in(b, 0, 1LL << 40) ? std::string() : "position is no whole number";
       }},
      {"MEDIACOVER:BEGIN:", HostLineKind::cover_begin,
       [](std::string_view, std::string_view b) {
         // The upper bound fits even a 32-bit long, which matters because feed stores this number
         // in _expected.
         return integer_in(b, 1, 1LL << 30) ? std::string() : "length is no positive number";
       }},
      {"MEDIACOVER:D:", HostLineKind::cover_data,
       [](std::string_view, std::string_view b) { return check_cover_data(b); }},
      {"GOTO:", HostLineKind::device_command,
       [](std::string_view, std::string_view b) {
         return integer_in(b, 1, 11) ? std::string() : "is no screen id 1 to 11";
       }},
      {"DEMO:INTERVAL:", HostLineKind::device_command,
       [](std::string_view, std::string_view b) {
         return integer_in(b, 1, 1LL << 31) ? std::string() : "is no interval in milliseconds";
       }},
      {"SET:BRIGHTNESS:", HostLineKind::device_command,
       [](std::string_view, std::string_view b) {
         return integer_in(b, 0, 100) ? std::string() : "is no brightness percentage";
       }},
      {"SET:BG_COLOR:", HostLineKind::device_command, colour_value},
      {"SET:LED_COLOR:", HostLineKind::device_command, colour_value},
      {"SET:SAVE_LOGS:", HostLineKind::device_command, flag},
      {"SET:ROTATE_180:", HostLineKind::device_command, flag},
  };
  return TABLE;
}

// Handles lines without a known prefix. They must match to the character, so "DEMO:ON" with a
// trailing space is unknown.
HostLineCheck check_exact(std::string_view line) {
  struct Exact {
    std::string_view text;
    HostLineKind kind;
  };
  static constexpr std::array<Exact, 9> EXACT = {{
      {"HOST:HELLO", HostLineKind::hello},
      {"REQ:VER", HostLineKind::request_version},
      {"HEARTBEAT", HostLineKind::heartbeat},
      {"PROCEND", HostLineKind::proc_end},
      {"MEDIACOVER:END", HostLineKind::cover_end},
      {"DEMO:ON", HostLineKind::device_command},
      {"DEMO:OFF", HostLineKind::device_command},
      {"TCAL:START", HostLineKind::device_command},
      {"TCAL:RESET", HostLineKind::device_command},
  }};
  for (const auto& entry : EXACT) {
    if (line == entry.text) {
      return {entry.kind, {}};
    }
  }
  return {HostLineKind::unknown, "unknown line"};
}

}  // namespace

std::string_view to_string(HostLineKind kind) {
  // Indexed by the enum's value, so the names must keep the order of HostLineKind; a new kind
  // needs its name at the same position.
  static constexpr std::array<std::string_view, 20> NAMES = {
      "HOST:HELLO",   "REQ:VER",        "VOL_SYNC",  "MUTE_SYNC",      "SYSINFO",
      "TIME",         "WEATHER",        "STAT",      "TEMP",           "PROCBEGIN",
      "PROCROW",      "PROCEND",        "MEDIA",     "MPOS",           "MEDIACOVER:BEGIN",
      "MEDIACOVER:D", "MEDIACOVER:END", "HEARTBEAT", "device command", "unknown"};
  return NAMES[static_cast<std::size_t>(kind)];
}

// The views point into text, whose storage must outlive them. An empty text gives one empty field,
// so the result always has a front().
std::vector<std::string_view> split_fields(std::string_view text, char separator) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find(separator, start);
    fields.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) {
      return fields;
    }
    // A separator at the very end puts start at size(), where substr is still valid and yields the
    // final empty field.
    start = end + 1;
  }
}

HostLineCheck check_host_line(std::string_view line) {
  HostLineCheck check;
  if (line.empty()) {
    check.violation = "empty line";
    return check;
  }
  if (line.find('\r') != std::string_view::npos) {
    check.violation = "holds a carriage return";
    return check;
  }
  if (!utf8_length(line)) {
    check.violation = "is not valid UTF-8";
    return check;
  }
  for (const auto& entry : prefixed_lines()) {
    if (starts_with(line, entry.prefix)) {
      // The kind is set even when the body is faulty, so HostStreamChecker can still count a
      // malformed row or chunk towards its batch.
      check.kind = entry.kind;
      check.violation = entry.check(line, line.substr(entry.prefix.size()));
      // Process rows and system info may carry non-ASCII text; a line of any other prefixed kind
      // must be printable ASCII throughout.
      const bool free_text =
          entry.kind == HostLineKind::proc_row || entry.kind == HostLineKind::sysinfo;
      if (check.violation.empty() && !free_text && !is_ascii_printable(line)) {
        check.violation = "holds text that is not plain ASCII";
      }
      return check;
    }
  }
  return check_exact(line);
}

// While a batch or transfer is open, its own handler takes the line, so the switch sees only lines
// that arrive with nothing open. A begin line that failed its check opens nothing, and the rows or
// chunks after it are then reported as outside.
std::optional<std::string> HostStreamChecker::feed(const HostLineCheck& check,
                                                   std::string_view line) {
  if (_open == Open::process) {
    return _feed_process(check, line);
  }
  if (_open == Open::cover) {
    return _feed_cover(check, line);
  }
  switch (check.kind) {
    case HostLineKind::proc_begin:
      if (check.ok()) {
        _open = Open::process;
        // 10 is the length of "PROCBEGIN:", and ok() guarantees that the number parses. A count of
        // 0 opens the batch as well, which then expects PROCEND as the next line.
        _expected = *plain_integer(line.substr(10));
        _seen = 0;
        _rows.clear();
        if (_expected == 0) {
          return std::nullopt;
        }
      }
      return std::nullopt;
    case HostLineKind::cover_begin:
      if (check.ok()) {
        _open = Open::cover;
        // 17 is the length of "MEDIACOVER:BEGIN:"; the number is the character total of all chunks
        // together.
        _expected = *plain_integer(line.substr(17));
        _seen = 0;
        _short_chunk_seen = false;
      }
      return std::nullopt;
    case HostLineKind::proc_row:
    case HostLineKind::proc_end:
      return "process line outside a batch";
    case HostLineKind::cover_data:
    case HostLineKind::cover_end:
      return "album-art line outside a transfer";
    default:
      return std::nullopt;
  }
}

// Accepts rows until another kind of line closes the batch. After PROCBEGIN:2, rows 0 and 1 bring
// _seen to 2, so PROCEND matches and the rows are published.
std::optional<std::string> HostStreamChecker::_feed_process(const HostLineCheck& check,
                                                            std::string_view line) {
  if (check.kind == HostLineKind::proc_row) {
    const auto index = plain_integer(split_fields(line.substr(8), '|').front());
    if (_seen >= _expected) {
      // Closing here means that further surplus rows are reported by feed as outside a batch.
      _open = Open::none;
      return "more rows than PROCBEGIN announced";
    }
    // _seen doubles as the next expected index. A malformed row skips this comparison because its
    // HostLineCheck already carries a violation.
    if (check.ok() && index != _seen) {
      ++_seen;
      return "row index out of order";
    }
    ++_seen;
    _rows.emplace_back(line.substr(8));
    return std::nullopt;
  }
  // Any line other than a row ends the batch, whether it succeeded or not, so a short batch cannot
  // stay open.
  _open = Open::none;
  if (check.kind == HostLineKind::proc_end) {
    if (_seen != _expected) {
      return "batch ended after " + std::to_string(_seen) + " of " + std::to_string(_expected) +
             " rows";
    }
    // Reached only when the count matches; after a failed batch, _last_rows still holds the
    // earlier complete one.
    _last_rows = _rows;
    return std::nullopt;
  }
  return "process batch interrupted by another line";
}

std::optional<std::string> HostStreamChecker::_feed_cover(const HostLineCheck& check,
                                                          std::string_view line) {
  if (check.kind == HostLineKind::cover_data) {
    // 13 is the length of "MEDIACOVER:D:", which the line's kind proves to be there, so the result
    // is not negative.
    const auto size = static_cast<long>(line.size() - 13);
    std::optional<std::string> error;
    // Only the last chunk may be shorter than COVER_CHUNK: 600 characters arrive as 256, 256 and
    // 88. The flag is read before this chunk updates it, so the short chunk itself passes and the
    // one after it is reported.
    if (_short_chunk_seen) {
      error = "album-art chunk after a short one";
    }
    _short_chunk_seen = _short_chunk_seen || size < static_cast<long>(COVER_CHUNK);
    _seen += size;
    return error;
  }
  _open = Open::none;
  if (check.kind == HostLineKind::cover_end) {
    if (_seen != _expected) {
      return "album art of " + std::to_string(_seen) + " characters, announced " +
             std::to_string(_expected);
    }
    return std::nullopt;
  }
  return "album-art transfer interrupted by another line";
}

// Also resets the state, so a second call reports nothing and a new stream can start. The last
// complete process rows stay available.
std::optional<std::string> HostStreamChecker::finish() {
  const Open open = _open;
  _open = Open::none;
  if (open == Open::process) {
    return "process batch cut off";
  }
  if (open == Open::cover) {
    return "album-art transfer cut off";
  }
  return std::nullopt;
}

}  // namespace pelorin::board
