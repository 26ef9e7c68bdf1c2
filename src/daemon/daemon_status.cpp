/*
 * Prints the supervisor's status changes as console lines, and sends lost links that are not to be
 * told to the trace instead. on_lost picks the wording by the kind of failure; the port listing
 * serves only to name the alternatives when the lost port is absent.
 */
#include "daemon/daemon_status.h"

#include "common/line_printer.h"
#include "common/number_text.h"
#include "common/trace.h"
#include "listener/link/serial_ports.h"

namespace pelorin {

// The default replaces an empty function, whose call would throw std::bad_function_call.
DaemonStatusLines::DaemonStatusLines(ListPorts list_ports) : _list_ports(std::move(list_ports)) {
  if (!_list_ports) {
    _list_ports = [] { return list_com_ports(); };
  }
}

void DaemonStatusLines::on_lost(const LostAttempt& lost) {
  if (lost.kind == AttemptFailure::other) {
    print_line("Listener error: " + lost.failure);
    return;
  }
  if (!lost.tell) {
    trace("Still failing: " + lost.failure);
    return;
  }
  print_line("Serial link lost on " + lost.port + ": " + lost.failure);
  _tell_absent_port(lost.port);
  print_line("Reconnecting in " + format_fixed(lost.wait_seconds, 0) + "s...");
  print_line("");
}

// A failed listing is only traced: if it escaped, on_lost would not get to print the reconnect
// line.
void DaemonStatusLines::_tell_absent_port(const std::string& port) {
  try {
    const auto ports = _list_ports();
    if (!port_is_present(port, ports)) {
      print_line(port + " is not present. Available: " + format_available_ports(ports));
    }
  } catch (const std::exception& error) {
    trace(std::string("Port listing failed: ") + error.what());
  }
}

void DaemonStatusLines::on_listing_failed(const std::string& failure) {
  print_line(std::string(LISTING_FAILED_PREFIX) + failure + std::string(LISTING_RETRY_TEXT));
}

void DaemonStatusLines::on_listing_restored() {
  print_line(std::string(LISTING_RESTORED_TEXT));
}

void DaemonStatusLines::on_suspended() {
  print_line(std::string(SUSPENDED_TEXT));
}

void DaemonStatusLines::on_resumed() {
  print_line(std::string(RESUMED_TEXT));
}

void DaemonStatusLines::on_stopping() {
  print_line("");
  print_line("Stopping.");
}

}  // namespace pelorin
