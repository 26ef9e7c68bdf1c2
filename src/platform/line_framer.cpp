#include "platform/line_framer.h"

namespace pelorin::platform {

void LineFramer::append(std::string_view bytes) {
  _pending.append(bytes);
}

namespace {

// The length of the line that starts the bytes: up to and including its "\n", or
// MAX_LINE_BYTES of a longer one; 0 while it has not ended. Only the first MAX_LINE_BYTES can
// hold the end of the line.
std::size_t first_line_length(std::string_view bytes) {
  const std::size_t end = bytes.substr(0, MAX_LINE_BYTES).find('\n');
  if (end != std::string_view::npos) {
    return end + 1;
  }
  return bytes.size() >= MAX_LINE_BYTES ? MAX_LINE_BYTES : 0;
}

}  // namespace

std::optional<std::string> LineFramer::take_line() {
  const std::size_t length = first_line_length(_pending);
  if (length == 0) {
    return std::nullopt;
  }
  std::string line = _pending.substr(0, length);
  _pending.erase(0, length);
  return line;
}

bool LineFramer::has_line() const {
  return first_line_length(_pending) > 0;
}

std::size_t LineFramer::whole_line_bytes() const {
  const std::string_view pending(_pending);
  std::size_t whole = 0;
  while (const std::size_t length = first_line_length(pending.substr(whole))) {
    whole += length;
  }
  return whole;
}

std::string read_line_within(LineFramer& framer, double timeout_seconds,
                             const std::function<double()>& now_seconds,
                             const std::function<bool(double remaining_seconds)>& read_more) {
  const double deadline = now_seconds() + timeout_seconds;
  for (;;) {
    if (auto line = framer.take_line()) {
      return *line;
    }
    const double remaining = deadline - now_seconds();
    if (!read_more(remaining) && remaining <= 0) {
      return {};
    }
  }
}

}  // namespace pelorin::platform
