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
// Whether a sink puts a time stamp on every line itself (the log file does).
enum class SinkStamps { no, yes };
// Replaces the sink; an empty function restores standard output. Returns the previous sink.
LineSink set_line_sink(LineSink sink, SinkStamps stamps = SinkStamps::no);
// True while the sink in place stamps every line, so a line need not carry a stamp of its own.
bool line_sink_stamps_lines();

}  // namespace pelorin
