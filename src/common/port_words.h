#pragma once

#include <string_view>

namespace pelorin {

// Windows calls serial ports "COM ports"; elsewhere a user knows them as serial ports, so each
// text that names them has both forms and the build picks one.
#ifdef _WIN32
inline constexpr bool PORTS_ARE_COM = true;
#else
inline constexpr bool PORTS_ARE_COM = false;
#endif

constexpr std::string_view port_text(std::string_view windows_text, std::string_view other_text) {
  return PORTS_ARE_COM ? windows_text : other_text;
}

}  // namespace pelorin
