#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace pelorin {

// Every message of the program is one line through here: standard output by default, or the
// sink that the tray installs while log saving is on. Safe from any thread; lines never mix.
// Control characters in a line are escaped (\x1b, \r, ...). Lines for standard output are
// written by a thread of their own, so a console that is not read never holds up the caller;
// what it cannot take in time is dropped and counted.
using LineSink = std::function<void(std::string_view line)>;

void print_line(std::string_view line);
// Waits until the lines printed so far to standard output are written; false when the output
// took none for idle_timeout_seconds. Before writing to std::cout directly, and before exit.
bool flush_printed_lines(double idle_timeout_seconds = 2.0);
// Replaces the sink; an empty function restores standard output. Returns the previous sink.
LineSink set_line_sink(LineSink sink);

}  // namespace pelorin
