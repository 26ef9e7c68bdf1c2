#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "listener/roles/process_row.h"
#include "listener/roles/session_roles.h"

// The lines of the serial protocol: building host lines and taking board lines apart.
namespace pelorin::protocol {

inline constexpr std::string_view HOST_HELLO = "HOST:HELLO";
inline constexpr std::string_view REQUEST_VERSION = "REQ:VER";
inline constexpr std::string_view HEARTBEAT = "HEARTBEAT";
inline constexpr std::string_view MEDIA_NOTHING_PLAYING = "MEDIA:0|0|0||";
inline constexpr std::size_t MEDIA_COVER_CHUNK = 256;
inline constexpr std::size_t MEDIA_TEXT_LENGTH = 40;

// Local wall-clock time as the TIME line carries it.
struct LocalTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// Host lines, without their "\n".
std::string volume_line(int volume);
std::string mute_line(bool muted);
std::string stat_line(int cpu, int gpu, int ram, int network);
std::string temp_line(const Temperatures& temperatures);
std::string time_line(const LocalTime& time);
std::string sysinfo_line(const SystemInfoTexts& texts);
// Title and artist are cleaned and cut here.
std::string media_line(int status, long long position, long long duration, std::string_view title,
                       std::string_view artist);
std::string media_position_line(long long position);
// The whole process batch, every line ended by "\n".
std::string process_batch(const std::vector<ProcessRow>& rows);
// The lines of the process batch, each without "\n".
std::vector<std::string> process_lines(const std::vector<ProcessRow>& rows);

// False when the text holds a CR or LF: written with its "\n" it would be more than one line.
bool is_single_line(std::string_view text);
// The album-art lines, each without "\n": BEGIN, the data chunks, END.
std::vector<std::string> media_cover_lines(std::string_view encoded);

// Board lines: bytes as read from the port become the text that is matched, with undecodable
// bytes dropped and white space stripped from both ends. Empty means "skip".
std::string decode_board_line(std::string_view bytes);

// Strips Unicode white space from both ends of valid UTF-8 text.
std::string strip(std::string_view text);

// An integer field: optional sign, decimal digits, optional Unicode white space around. Absent
// when the text is anything else; a value beyond the range of long long is pinned to its end.
std::optional<long long> parse_integer(std::string_view text);

// The text between the second and the third ":" (or the end); absent with fewer than two ":".
std::optional<std::string_view> colon_field(std::string_view line);

// The text between the first and a second "=" (or the end); absent without "=".
std::optional<std::string_view> equals_field(std::string_view line);

}  // namespace pelorin::protocol
