#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host_line_grammar.h"

// The board's screens and the host streams each one shows, as the firmware switches them.
namespace pelorin::board {

enum class Stream { stats, temps, time, process, sysinfo, media, weather };

struct Screen {
  int id;
  std::string_view name;
  std::string_view key;  // as given on the command line
  std::vector<Stream> streams;
};

const std::vector<Screen>& all_screens();
// By key ("process"), by name ignoring case, or by id ("5").
std::optional<Screen> find_screen(std::string_view text);
const Screen& screen_by_id(int id);

std::string_view stream_name(Stream stream);         // "STAT"
std::string stream_command(Stream stream, bool on);  // "CMD:STAT_STREAM:ON"
// The host line that carries a stream's data.
bool carries(Stream stream, HostLineKind kind);

}  // namespace pelorin::board
