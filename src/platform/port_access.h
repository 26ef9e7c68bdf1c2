#pragma once

#include <optional>
#include <string>
#include <vector>

namespace pelorin::platform {

// Who may use a serial port's device node, found without opening it: opening toggles DTR and
// RTS on many adapters, which resets the board.
struct PortAccess {
  // Stable names that lead to the device (the /dev/serial/by-id links on Linux).
  std::vector<std::string> links;
  std::optional<std::string> mode;   // "crw-rw----"
  std::optional<std::string> owner;  // user name, or the number when it has none
  std::optional<std::string> group;
  // Whether this process may open it for reading and writing; absent where the system cannot
  // tell without opening it.
  std::optional<bool> read_write;
  std::string denied_reason;  // the system's reason when read_write is false
  // The group database lists this user in the node's group, but this login does not carry it
  // yet (the user was added after logging in).
  bool group_pending = false;
  // Where the board's udev rule (60-pelorin.rules) is installed, if anywhere.
  std::optional<std::string> udev_rule;
};

// Never fails: facts that cannot be found stay empty.
PortAccess inspect_port_access(const std::string& device);

}  // namespace pelorin::platform
