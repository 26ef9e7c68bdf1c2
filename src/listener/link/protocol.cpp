#include "listener/link/protocol.h"

#include "common/number_text.h"
#include "common/utf8.h"
#include "listener/roles/formatting.h"

namespace pelorin::protocol {
namespace {

// Tests code points, not bytes, so text must be decoded first. The zero-width space U+200B is not
// in the set and stays in the text.
bool is_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Empty parts keep their separators, so later fields stay in place: "a", "" and "b" joined by '|'
// give "a||b".
std::string join(const std::vector<std::string>& parts, char separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      out.push_back(separator);
    }
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string volume_line(int volume) {
  return "VOL_SYNC:" + std::to_string(volume);
}

std::string mute_line(bool muted) {
  return muted ? "MUTE_SYNC:1" : "MUTE_SYNC:0";
}

// The fifth field is always 1: loads of 12, 34, 56 and 7 give STAT:12,34,56,7,1.
std::string stat_line(int cpu, int gpu, int ram, int network) {
  return "STAT:" + join({std::to_string(cpu), std::to_string(gpu), std::to_string(ram),
                         std::to_string(network), "1"},
                        ',');
}

std::string temp_line(const Temperatures& t) {
  return "TEMP:" + join({std::to_string(t[0]), std::to_string(t[1]), std::to_string(t[2]),
                         std::to_string(t[3])},
                        ',');
}

// Numbers are not padded with zeros: five past eight on 9 March 2025 gives TIME:2025,3,9,8,5,0.
std::string time_line(const LocalTime& t) {
  return "TIME:" +
         join({std::to_string(t.year), std::to_string(t.month), std::to_string(t.day),
               std::to_string(t.hour), std::to_string(t.minute), std::to_string(t.second)},
              ',');
}

std::string sysinfo_line(const SystemInfoTexts& texts) {
  std::vector<std::string> fields;
  fields.reserve(texts.size());
  for (const auto& text : texts) {
    // Cleaning is done per text, before the join adds its own '|' between the fields.
    fields.push_back(sanitize_field(std::string_view(text)));
  }
  return "SYSINFO:" + join(fields, '|');
}

std::string media_line(int status, long long position, long long duration, std::string_view title,
                       std::string_view artist) {
  return "MEDIA:" +
         join({std::to_string(status), std::to_string(position), std::to_string(duration),
               sanitize_field(title, MEDIA_TEXT_LENGTH), sanitize_field(artist, MEDIA_TEXT_LENGTH)},
              '|');
}

std::string media_position_line(long long position) {
  return "MPOS:" + std::to_string(position);
}

// The opening line carries the row count and rows are numbered from 0, so two rows give
// PROCBEGIN:2, rows 0 and 1, then PROCEND. Without rows, PROCBEGIN:0 and PROCEND remain. Row texts
// go in unchanged, which is why send_process_list tests the finished lines.
std::vector<std::string> process_lines(const std::vector<ProcessRow>& rows) {
  std::vector<std::string> lines;
  lines.reserve(rows.size() + 2);
  lines.push_back("PROCBEGIN:" + std::to_string(rows.size()));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ProcessRow& r = rows[i];
    lines.push_back("PROCROW:" + join({std::to_string(i), r.name, r.pid, r.status, r.cpu,
                                       r.cpu_time, r.ram, r.ram_peak},
                                      '|'));
  }
  lines.emplace_back("PROCEND");
  return lines;
}

std::string process_batch(const std::vector<ProcessRow>& rows) {
  std::string out;
  for (const std::string& line : process_lines(rows)) {
    out += line;
    out.push_back('\n');
  }
  return out;
}

bool is_single_line(std::string_view text) {
  return text.find_first_of("\r\n") == std::string_view::npos;
}

std::vector<std::string> media_cover_lines(std::string_view encoded) {
  std::vector<std::string> lines;
  // Room for the full chunks, a shorter last one, BEGIN and END: 600 bytes give 600 / 256 + 3 = 5
  // lines, with chunks of 256, 256 and 88.
  lines.reserve(encoded.size() / MEDIA_COVER_CHUNK + 3);
  // The announced length counts characters while the cutting below counts bytes; the two agree for
  // ASCII text such as base64.
  lines.push_back("MEDIACOVER:BEGIN:" + std::to_string(utf8::length(encoded)));
  for (std::size_t i = 0; i < encoded.size(); i += MEDIA_COVER_CHUNK) {
    lines.push_back("MEDIACOVER:D:" + std::string(encoded.substr(i, MEDIA_COVER_CHUNK)));
  }
  lines.emplace_back("MEDIACOVER:END");
  return lines;
}

// Works on decoded code points because a blank such as U+00A0 takes several bytes in UTF-8. Text
// made only of blanks becomes empty.
std::string strip(std::string_view text) {
  const std::u32string cps = utf8::decode(text);
  std::size_t begin = 0;
  std::size_t end = cps.size();
  while (begin < end && is_space(cps[begin])) {
    ++begin;
  }
  while (end > begin && is_space(cps[end - 1])) {
    --end;
  }
  return utf8::encode(std::u32string_view(cps).substr(begin, end - begin));
}

std::string decode_board_line(std::string_view bytes) {
  // Invalid bytes go first, since strip expects valid UTF-8 and blanks behind such bytes become
  // the new ends.
  return strip(utf8::drop_invalid(bytes));
}

std::optional<long long> parse_integer(std::string_view text) {
  // The board's numbers are Python-like: Unicode blanks around count, and a value past the
  // range still acts as a very large one (a huge volume is 100, a huge flag is on).
  return parse_int<long long>(strip(text), IntegerOverflow::saturate);
}

// In "CMD:VOL:35:x" the colons stand at 3, 7 and 10, so the field starts at 8 and has 10 - 7 - 1 =
// 2 characters, "35". "CMD:VOL:" gives an empty field, not an absent one. The result points into
// the line, which must outlive it.
std::optional<std::string_view> colon_field(std::string_view line) {
  const std::size_t first = line.find(':');
  if (first == std::string_view::npos) {
    return std::nullopt;
  }
  const std::size_t second = line.find(':', first + 1);
  if (second == std::string_view::npos) {
    return std::nullopt;
  }
  const std::size_t third = line.find(':', second + 1);
  return line.substr(second + 1,
                     third == std::string_view::npos ? std::string_view::npos : third - second - 1);
}

// "A=1=2" gives "1", and "A=" gives an empty field. This result, too, is a view into the line.
std::optional<std::string_view> equals_field(std::string_view line) {
  const std::size_t first = line.find('=');
  if (first == std::string_view::npos) {
    return std::nullopt;
  }
  const std::size_t second = line.find('=', first + 1);
  return line.substr(
      first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
}

}  // namespace pelorin::protocol
