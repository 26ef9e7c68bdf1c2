/*
 * Writes each line to the installed sink, or to standard output when there is none, under the same
 * mutex that guards a sink change.
 */
#include "common/line_printer.h"

#include <cstdio>
#include <mutex>

namespace pelorin {
namespace {

struct Printer {
  std::mutex mutex;
  LineSink sink;
};

Printer& printer() {
  static Printer instance;
  return instance;
}

}  // namespace

void print_line(std::string_view line) {
  Printer& p = printer();
  std::lock_guard lock(p.mutex);
  if (p.sink) {
    // Runs with the mutex held, so a sink must not itself call print_line or set_line_sink.
    p.sink(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

LineSink set_line_sink(LineSink sink) {
  Printer& p = printer();
  std::lock_guard lock(p.mutex);
  LineSink previous = std::move(p.sink);
  p.sink = std::move(sink);
  return previous;
}

}  // namespace pelorin
