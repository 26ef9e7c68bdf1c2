#include "platform/port_health.h"

#include <cmath>

#include "platform/serial_port.h"

namespace pelorin::platform {
namespace {

std::string whole_seconds_text(double seconds) {
  return std::to_string(std::lround(seconds)) + " s";
}

}  // namespace

void PortHealth::require_usable(bool open) const {
  if (!open) {
    throw SerialError("port " + _name + " is not open");
  }
  if (!_failure.empty()) {
    throw SerialError(_failure);
  }
  if (_cancelled) {
    throw SerialError("port " + _name + " was closed: the host is stopping");
  }
}

void PortHealth::fail_for_good(std::string failure) {
  _failure = std::move(failure);
  throw SerialError(_failure);
}

void PortHealth::fail_write_timeout() {
  fail_for_good("port " + _name + " did not take the written bytes within " +
                whole_seconds_text(WRITE_TIMEOUT_SECONDS) + ": the board does not read");
}

void PortHealth::fail_flush_timeout() {
  fail_for_good("port " + _name + " did not send its output within " +
                whole_seconds_text(WRITE_TIMEOUT_SECONDS) + ": the board takes no data");
}

}  // namespace pelorin::platform
