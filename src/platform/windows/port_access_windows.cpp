// A COM port's rights cannot be read without opening it, and opening resets the board: the
// report says it was not checked.
#include "platform/port_access.h"

namespace pelorin::platform {

PortAccess inspect_port_access(const std::string& /*device*/) {
  return {};
}

}  // namespace pelorin::platform
