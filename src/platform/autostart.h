#pragma once

#include <filesystem>
#include <memory>

namespace pelorin::platform {

// The system's record of programs started when the user logs on.
class AutostartRegistry {
 public:
  virtual ~AutostartRegistry() = default;
  // True when a registration is in place and enabled.
  virtual bool is_registered() = 0;
  // Registers the executable (quoted as one command); throws std::runtime_error on failure.
  virtual void register_executable(const std::filesystem::path& executable,
                                   const std::filesystem::path& icon) = 0;
  // Removes the registration; a missing one is no failure. Throws std::runtime_error.
  virtual void unregister() = 0;
};

std::unique_ptr<AutostartRegistry> make_autostart_registry();

}  // namespace pelorin::platform

namespace pelorin::platform {

// The label of the menu item that switches autostart ("Start at Login" on Linux).
const char* autostart_menu_label();
// The start of the message that tells a failed registration; the failure's text follows.
const char* autostart_failure_text();

}  // namespace pelorin::platform
