#pragma once

#include <string_view>

namespace pelorin {

// The tray's connection state, as the texts that it shows.
inline constexpr std::string_view STATE_DISCONNECTED = "Disconnected";
inline constexpr std::string_view STATE_CONNECTING = "Connecting...";
inline constexpr std::string_view STATE_CONNECTED = "Connected";

}  // namespace pelorin
