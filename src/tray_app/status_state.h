#pragma once

#include <string_view>

namespace pelorin {

// The tray's connection state.
enum class ConnectionState { disconnected, connecting, connected };

// The state as the tray shows it.
constexpr std::string_view state_text(ConnectionState state) {
  switch (state) {
    case ConnectionState::connected:
      return "Connected";
    case ConnectionState::connecting:
      return "Connecting...";
    case ConnectionState::disconnected:
      break;
  }
  return "Disconnected";
}

}  // namespace pelorin
