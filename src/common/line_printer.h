#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace pelorin {

// Every message of the program is one line through here: standard output by default, or the
// sink that the tray installs while log saving is on. Safe from any thread; lines never mix.
using LineSink = std::function<void(std::string_view line)>;

void print_line(std::string_view line);
// Replaces the sink; an empty function restores standard output. Returns the previous sink.
LineSink set_line_sink(LineSink sink);

}  // namespace pelorin
