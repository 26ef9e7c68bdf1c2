// The virtual board's reading of host lines, and the port prompt's reading of typed answers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host_line_grammar.h"
#include "listener/link/serial_ports.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  pelorin::board::HostStreamChecker framing;
  std::size_t start = 0;
  // The bound includes size, so text ending in a line end still yields a last empty line: "a\n"
  // gives "a", then "" at start 2. Empty input is checked as one empty line.
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    // Without a further line end the count is npos, which takes the rest of the text.
    const auto line = text.substr(start, end == std::string_view::npos ? end : end - start);
    const auto check = pelorin::board::check_host_line(line);
    framing.feed(check, line);
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  framing.finish();
  const std::string answer = pelorin::interpret_port_answer(text.substr(0, 64));
  pelorin::match_listed_port(answer, {"COM3", "/dev/ttyUSB0", ""});
  return 0;
}
