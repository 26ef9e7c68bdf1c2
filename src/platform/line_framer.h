#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pelorin::platform {

// No line handed out is longer than this: a board that never sends "\n" cannot make the host
// buffer grow, and a longer run comes out in pieces of this size.
inline constexpr std::size_t MAX_LINE_BYTES = 4096;

// Cuts the bytes a port received into lines. The bytes are kept as they came: "\r\n" stays
// on the line, and NUL is a byte like any other. Only whole lines come out: the start of a
// line that has not ended is held until its rest comes, however long that takes. Not
// thread-safe; the port's reader owns it.
class LineFramer {
 public:
  void append(std::string_view bytes);
  // The bytes up to and including the next "\n", or the first MAX_LINE_BYTES bytes when no
  // "\n" comes within them; nothing while neither is at hand.
  std::optional<std::string> take_line();
  // The bytes of the whole lines held, which take_line() hands out one by one; 0 when none is.
  std::size_t whole_line_bytes() const;
  bool has_line() const;
  // Every byte held, whole lines and the start of the next one.
  std::string_view pending() const { return _pending; }
  std::size_t pending_size() const { return _pending.size(); }
  bool empty() const { return _pending.empty(); }
  void clear() { _pending.clear(); }

 private:
  std::string _pending;
};

// One line read with a read time-out, as a port hands it out: the next whole line, or "" when
// none has ended once the time-out is over; the start of a line stays held for the next read.
// read_more(remaining_seconds) takes in what the port has, waiting at most that long, and says
// whether it took anything in. It is called once more when no time is left, so a zero time-out
// still takes in what arrived.
std::string read_line_within(LineFramer& framer, double timeout_seconds,
                             const std::function<double()>& now_seconds,
                             const std::function<bool(double remaining_seconds)>& read_more);

}  // namespace pelorin::platform
