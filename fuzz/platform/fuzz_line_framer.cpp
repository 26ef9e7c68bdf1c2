// The serial backends' line framer on arbitrary bytes in arbitrary reads. However the bytes are
// cut into reads, the same lines come out, none is longer than the cap, a line ends at its
// first "\n" or is a full piece, and nothing is lost or made up.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/line_framer.h"

namespace {

using pelorin::platform::LineFramer;
using pelorin::platform::MAX_LINE_BYTES;

void require(bool holds) {
  if (!holds) {
    std::abort();
  }
}

void check_line(const std::string& line) {
  require(!line.empty() && line.size() <= MAX_LINE_BYTES);
  const std::size_t end = line.find('\n');
  // Either a whole line ending at its only "\n", or a full piece of a longer run.
  require(end == line.size() - 1 || (end == std::string::npos && line.size() == MAX_LINE_BYTES));
}

// Takes every whole line, then checks what stays held: no line end, less than the cap.
void drain(LineFramer& framer, std::vector<std::string>& lines) {
  std::size_t whole = framer.whole_line_bytes();
  while (auto line = framer.take_line()) {
    require(whole >= line->size());
    whole -= line->size();
    check_line(*line);
    lines.push_back(std::move(*line));
  }
  require(whole == 0 && framer.whole_line_bytes() == 0);
  require(framer.pending_size() < MAX_LINE_BYTES);
}

// The read sizes come from the input's first bytes: reads from empty up to three times the cap.
std::vector<std::size_t> read_sizes(std::string_view& input) {
  std::vector<std::size_t> sizes;
  const std::size_t count = input.empty() ? 0 : static_cast<unsigned char>(input[0]) % 8;
  input.remove_prefix(input.empty() ? 0 : 1);
  for (std::size_t i = 0; i < count && input.size() >= 2; ++i) {
    const auto high = static_cast<unsigned char>(input[0]);
    const auto low = static_cast<unsigned char>(input[1]);
    sizes.push_back((static_cast<std::size_t>(high) << 8 | low) % (3 * MAX_LINE_BYTES + 1));
    input.remove_prefix(2);
  }
  // Empty reads are kept, but some read must take bytes, or the feed would never end.
  if (std::all_of(sizes.begin(), sizes.end(), [](std::size_t n) { return n == 0; })) {
    sizes.push_back(1);
  }
  return sizes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::size_t> sizes = read_sizes(input);

  LineFramer whole;
  std::vector<std::string> expected;
  whole.append(input);
  drain(whole, expected);
  const std::string whole_rest(whole.pending());
  require(!whole.has_line() && whole.whole_line_bytes() == 0);

  LineFramer framer;
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t turn = 0; at < input.size(); ++turn) {
    const std::size_t read = std::min(sizes[turn % sizes.size()], input.size() - at);
    framer.append(input.substr(at, read));
    at += read;
    drain(framer, lines);
  }
  require(lines == expected);
  require(framer.pending() == whole_rest);

  std::string joined;
  for (const std::string& line : lines) {
    joined += line;
  }
  joined += whole_rest;
  require(joined == input);
  return 0;
}
