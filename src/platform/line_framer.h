#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pelorin::platform {

// No line handed out is longer than this: a board that never sends "\n" cannot make the host
// buffer grow, and a longer run comes out in pieces of this size.
inline constexpr std::size_t MAX_LINE_BYTES = 4096;

// Cuts the bytes a port received into lines. The bytes are kept as they came: "\r\n" stays
// on the line, and NUL is a byte like any other. Not thread-safe; the port's reader owns it.
class LineFramer {
 public:
  void append(std::string_view bytes);
  // The bytes up to and including the next "\n", or the first MAX_LINE_BYTES bytes when no
  // "\n" comes within them; nothing while neither is at hand.
  std::optional<std::string> take_line();
  // Everything still held, for a read whose time-out ended before a whole line came.
  std::string take_all();
  std::size_t pending_size() const { return _pending.size(); }
  bool empty() const { return _pending.empty(); }
  void clear() { _pending.clear(); }

 private:
  std::string _pending;
};

}  // namespace pelorin::platform
