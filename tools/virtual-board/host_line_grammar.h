#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The grammar of every line the host sends to the board, as the board reads it: used by the
// virtual board to flag any line that a real board could misread.
namespace pelorin::board {

enum class HostLineKind {
  hello,
  request_version,
  vol_sync,
  mute_sync,
  sysinfo,
  time,
  weather,
  stat,
  temp,
  proc_begin,
  proc_row,
  proc_end,
  media,
  media_position,
  cover_begin,
  cover_data,
  cover_end,
  heartbeat,
  device_command,
  unknown,
};

std::string_view to_string(HostLineKind kind);

struct HostLineCheck {
  HostLineKind kind = HostLineKind::unknown;
  std::string violation;  // empty when the line keeps the grammar
  bool ok() const { return violation.empty(); }
};

// Checks one line, without its "\n".
HostLineCheck check_host_line(std::string_view line);

// Splits at every separator; "a||b" gives three fields.
std::vector<std::string_view> split_fields(std::string_view text, char separator);

// Checks the framing of the process batch and the album-art transfer across lines: counts,
// row indices, chunk sizes, and that nothing else comes between a batch's first and last line.
class HostStreamChecker {
 public:
  // Feeds one checked line; returns a framing violation, or nothing.
  std::optional<std::string> feed(const HostLineCheck& check, std::string_view line);
  // A batch or transfer that a hang-up cut off; nothing when none is open.
  std::optional<std::string> finish();
  // The rows of the last complete process batch (each the text after "PROCROW:").
  const std::vector<std::string>& last_process_rows() const { return _last_rows; }

 private:
  enum class Open { none, process, cover };
  std::optional<std::string> _feed_process(const HostLineCheck& check, std::string_view line);
  std::optional<std::string> _feed_cover(const HostLineCheck& check, std::string_view line);

  Open _open = Open::none;
  long _expected = 0;
  long _seen = 0;
  bool _short_chunk_seen = false;
  std::vector<std::string> _rows;
  std::vector<std::string> _last_rows;
};

}  // namespace pelorin::board
