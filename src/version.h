#pragma once

namespace pelorin {

inline constexpr const char* HOST_VERSION = "0.1.1";
// Firmware that goes with this host, assumed until the board reports its own.
inline constexpr const char* FIRMWARE_VERSION = "0.1.1";
inline constexpr const char* HARDWARE_VERSION = "0.1.1";

}  // namespace pelorin
