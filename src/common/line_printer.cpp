#include "common/line_printer.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "common/console_writer.h"
#include "common/text.h"

namespace pelorin {
namespace {

// One line and its end to standard output; the reason when that fails.
std::optional<std::string> write_standard_output(std::string_view line) {
  errno = 0;
  const bool written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size() &&
                       std::fputc('\n', stdout) != EOF && std::fflush(stdout) == 0;
  if (written) {
    return std::nullopt;
  }
  const int error = errno;
  std::clearerr(stdout);
  return error != 0 ? std::generic_category().message(error) : std::string("write failed");
}

// Standard error is where a failed standard output can still be reported.
void report_on_standard_error(std::string_view message) {
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

struct Printer {
  std::mutex mutex;
  LineSink sink;
  bool sink_stamps = false;
};

Printer& printer() {
  static Printer instance;
  return instance;
}

// Made at the first line for standard output and never destroyed: its thread may still be
// blocked in a write to a console that is not read while the process ends.
ConsoleWriter& standard_output_writer() {
  static ConsoleWriter& writer =
      *new ConsoleWriter(write_standard_output, report_on_standard_error);
  return writer;
}

}  // namespace

void print_line(std::string_view line) {
  // Text from outside (media titles, place names, board lines) may hold control characters
  // that would drive the terminal or forge a log line.
  const std::string safe = escape_control(line);
  Printer& p = printer();
  std::lock_guard lock(p.mutex);
  if (p.sink) {
    p.sink(safe);
    return;
  }
  standard_output_writer().push(safe);
}

LineSink set_line_sink(LineSink sink, SinkStamps stamps) {
  Printer& p = printer();
  std::lock_guard lock(p.mutex);
  LineSink previous = std::move(p.sink);
  p.sink = std::move(sink);
  p.sink_stamps = p.sink && stamps == SinkStamps::yes;
  return previous;
}

bool line_sink_stamps_lines() {
  Printer& p = printer();
  std::lock_guard lock(p.mutex);
  return p.sink_stamps;
}

bool flush_printed_lines(double idle_timeout_seconds) {
  return standard_output_writer().flush(idle_timeout_seconds);
}

}  // namespace pelorin
