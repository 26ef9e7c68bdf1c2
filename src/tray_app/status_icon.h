#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "tray_app/rgba_image.h"
#include "tray_app/status_state.h"

namespace pelorin {

inline constexpr int ICON_SIZE_PIXELS = 64;

// Logo files in the order they are tried, relative to the resource directory.
inline constexpr std::array<std::string_view, 4> LOGO_FILES = {
    "app_icon.ico", "images/q9_dazu_171px.png", "images/q9_dazu_64px.png", "favicon-32.png"};

struct DotColours {
  Rgba fill;
  Rgba outline;
};

// Green connected, amber connecting, red disconnected.
DotColours dot_colours_for(ConnectionState state);

// The first logo file that loads, resized to the icon size; otherwise the drawn badge.
RgbaImage load_base_image(const std::filesystem::path& base_dir);
RgbaImage draw_badge();

// The 64 x 64 tray image: the logo (or the badge) with the state's dot. The port has no
// effect on the picture. Files are read again at every call.
RgbaImage create_tray_icon_image(ConnectionState state, std::string_view port,
                                 const std::filesystem::path& base_dir);
RgbaImage create_tray_icon_image(ConnectionState state = ConnectionState::disconnected,
                                 std::string_view port = "");

}  // namespace pelorin
