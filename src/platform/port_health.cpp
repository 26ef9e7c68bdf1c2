/*
 * Turns a port's closed, failed or cancelled state into SerialError. Failures are remembered, so
 * later checks on an open port throw the same text again.
 */
#include "platform/port_health.h"

#include "common/number_text.h"
#include "platform/serial_port.h"

namespace pelorin::platform {

void PortHealth::require_usable(bool open) const {
  if (!open) {
    throw SerialError("port " + _name + " is not open");
  }
  // A recorded failure is tested before cancellation, so the original cause is still reported when
  // the host is also stopping.
  if (!_failure.empty()) {
    throw SerialError(_failure);
  }
  if (_cancelled) {
    throw SerialError("port " + _name + " was closed: the host is stopping");
  }
}

void PortHealth::fail_for_good(std::string failure) {
  // The text must be stored before the throw, or the next require_usable would let the lost port
  // through.
  _failure = std::move(failure);
  throw SerialError(_failure);
}

void PortHealth::fail_write_timeout() {
  fail_for_good("port " + _name + " did not take the written bytes within " +
                format_fixed(WRITE_TIMEOUT_SECONDS, 0) + " s: the board does not read");
}

void PortHealth::fail_flush_timeout() {
  fail_for_good("port " + _name + " did not send its output within " +
                format_fixed(WRITE_TIMEOUT_SECONDS, 0) + " s: the board takes no data");
}

}  // namespace pelorin::platform
