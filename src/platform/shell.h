#pragma once

#include <memory>
#include <string>

namespace pelorin::platform {

// Hands a web address, a mailto link or a folder to the desktop's default handler.
class Shell {
 public:
  virtual ~Shell() = default;
  // False when the desktop refused or could not open it; throws only on a failure of the
  // facility itself.
  virtual bool open(const std::string& target) = 0;
};

std::unique_ptr<Shell> make_shell();

}  // namespace pelorin::platform
