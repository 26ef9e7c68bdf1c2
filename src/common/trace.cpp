/*
 * Gates print_line behind an atomic flag whose relaxed load orders no other memory.
 */
#include "common/trace.h"

#include "common/line_printer.h"

namespace pelorin {

std::atomic<bool> VERBOSE{false};

void trace(std::string_view message) {
  if (VERBOSE.load(std::memory_order_relaxed)) {
    print_line(message);
  }
}

}  // namespace pelorin
