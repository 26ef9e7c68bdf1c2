/*
 * Bytes enter one buffer at the back and leave from the front, as a line or as everything left.
 * The timed read tries for a buffered line before it asks the port for more, so several lines that
 * arrived together are handed out one per call without waiting.
 */
#include "platform/line_framer.h"

#include <algorithm>

namespace pelorin::platform {

void LineFramer::append(std::string_view bytes) {
  _pending.append(bytes);
}

std::optional<std::string> LineFramer::take_line() {
  // Only the first MAX_LINE_BYTES can hold the end of the next line.
  const std::string_view head(_pending.data(), std::min(_pending.size(), MAX_LINE_BYTES));
  const std::size_t end = head.find('\n');
  std::size_t length = 0;
  // A newline at index 4095 still ends a 4096-byte line; at index 4096 it lies outside head, so
  // the piece goes out without it and the newline starts the next one.
  if (end != std::string_view::npos) {
    length = end + 1;
  } else if (_pending.size() >= MAX_LINE_BYTES) {
    length = MAX_LINE_BYTES;
  } else {
    return std::nullopt;
  }
  std::string line = _pending.substr(0, length);
  _pending.erase(0, length);
  return line;
}

std::string LineFramer::take_all() {
  std::string all;
  all.swap(_pending);
  return all;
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
    // Being out of time is not enough to stop: if read_more took bytes in, they get another try at
    // forming a line. The text returned here may be empty.
    if (!read_more(remaining) && remaining <= 0) {
      return framer.take_all();
    }
  }
}

}  // namespace pelorin::platform
