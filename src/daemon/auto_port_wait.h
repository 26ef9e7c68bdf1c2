#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/serial_port.h"

namespace pelorin {

inline constexpr std::string_view WAITING_FOR_BOARD_TEXT =
    "Waiting for the board to be plugged in (Ctrl-C stops).";

// The daemon's port when automatic detection found none at start: each supervisor round (the
// no-port wait, or at once when a tty appears) looks again, and the first port found is kept
// from then on, as a port chosen at start is. The wait itself was told at start; the find is
// told once, with the line a port chosen at start gets.
class AutoPortWait {
 public:
  using ListPorts = std::function<std::vector<platform::PortInfo>()>;
  using PrintLine = std::function<void(const std::string&)>;

  AutoPortWait(ListPorts list_ports, PrintLine print);

  // The port to try, or absent while automatic detection finds none. A failed listing
  // propagates.
  std::optional<std::string> operator()();

 private:
  ListPorts _list_ports;
  PrintLine _print;
  std::optional<std::string> _port;
};

}  // namespace pelorin
