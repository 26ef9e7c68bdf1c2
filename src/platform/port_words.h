#pragma once

#include <string_view>

namespace pelorin {

// Windows calls serial ports "COM ports"; elsewhere a user knows them as serial ports, so each
// text that names them has both forms and the backend picks one: its CMake fragment defines
// PELORIN_PORTS_ARE_COM for everything that links the platform.
#ifndef PELORIN_PORTS_ARE_COM
#error "PELORIN_PORTS_ARE_COM comes with the platform library: link it"
#endif
inline constexpr bool PORTS_ARE_COM = PELORIN_PORTS_ARE_COM != 0;

constexpr std::string_view port_text(std::string_view windows_text, std::string_view other_text) {
  return PORTS_ARE_COM ? windows_text : other_text;
}

}  // namespace pelorin
