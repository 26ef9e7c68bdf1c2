#pragma once

#include <memory>
#include <string>
#include <vector>

namespace pelorin::platform {

// Held for the life of the process by the first instance; the system lets it go when the
// process ends.
class InstanceGuard {
 public:
  virtual ~InstanceGuard() = default;
};

struct InstanceClaim {
  bool first = true;
  std::unique_ptr<InstanceGuard> guard;  // absent for a second instance
  // One line for each place refused for the guard as unsafe, and why.
  std::vector<std::string> refused;
};

// Claims the named single-instance guard of the user's session. Throws std::runtime_error
// when the facility itself fails.
InstanceClaim claim_single_instance(const std::string& name);

}  // namespace pelorin::platform
