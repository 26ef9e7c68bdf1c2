#pragma once

#include <string>
#include <string_view>

namespace pelorin::platform {

// Unicode compatibility decomposition (NFKD) of valid UTF-8 text; invalid bytes are dropped
// before normalising.
std::string nfkd(std::string_view utf8_text);

}  // namespace pelorin::platform
