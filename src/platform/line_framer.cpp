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

}  // namespace pelorin::platform
