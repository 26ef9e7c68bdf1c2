/*
 * Lists the ports until choose_esp32_port finds one, then keeps it in _port, so that later calls
 * neither list nor print again.
 */
#include "daemon/auto_port_wait.h"

#include <utility>

#include "listener/link/serial_ports.h"

namespace pelorin {

AutoPortWait::AutoPortWait(ListPorts list_ports, PrintLine print)
    : _list_ports(std::move(list_ports)), _print(std::move(print)) {}

std::optional<std::string> AutoPortWait::operator()() {
  if (!_port) {
    _port = choose_esp32_port(_list_ports());
    if (_port) {
      _print("Using " + *_port);
      _print("");
    }
  }
  return _port;
}

}  // namespace pelorin
