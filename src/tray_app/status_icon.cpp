/*
 * Builds the tray picture in two layers: a base image, then a dot in the colours of the connection
 * state. The base is the first logo that can be loaded and resized, or a badge drawn from the
 * constants below. No image is kept between calls, so each picture starts without the previous
 * dot.
 */
#include "tray_app/status_icon.h"

#include <system_error>

#include "tray_app/base_dir.h"
#include "tray_app/canvas.h"
#include "tray_app/image_resize.h"
#include "tray_app/logo_decoder.h"

namespace pelorin {
namespace {

constexpr Rgba BADGE_BACKGROUND{30, 30, 30, 255};
constexpr Rgba BADGE_FILL{45, 45, 50, 255};
constexpr Rgba BADGE_OUTLINE{80, 80, 90, 255};
constexpr Rgba BADGE_TEXT{0, 200, 255, 255};
constexpr int BADGE_TEXT_SCALE = 3;
constexpr Box BADGE_BOX{4, 4, 60, 60};
// Ends at the same corner as BADGE_BOX, which puts the dot at the lower right of the 64-pixel
// image.
constexpr Box DOT_BOX{42, 42, 60, 60};

}  // namespace

DotColours dot_colours_for(ConnectionState state) {
  switch (state) {
    case ConnectionState::connected:
      return {{0, 230, 75, 255}, {0, 80, 25, 255}};
    case ConnectionState::connecting:
      return {{255, 190, 0, 255}, {90, 65, 0, 255}};
    case ConnectionState::disconnected:
      break;
  }
  return {{235, 50, 50, 255}, {80, 15, 15, 255}};
}

// Each step paints over the one before it, so the text has to come last.
RgbaImage draw_badge() {
  RgbaImage image(ICON_SIZE_PIXELS, ICON_SIZE_PIXELS, BADGE_BACKGROUND);
  draw_rounded_rectangle(image, BADGE_BOX, 12, BADGE_FILL, BADGE_OUTLINE, 2);
  draw_text(image, 18, 16, "Q9", BADGE_TEXT, BADGE_TEXT_SCALE);
  return image;
}

RgbaImage load_base_image(const std::filesystem::path& base_dir) {
  for (std::string_view name : LOGO_FILES) {
    const std::filesystem::path path = base_dir / std::filesystem::path(name);
    // With an error code, a missing file or a folder that cannot be read means "not a file"
    // instead of an exception.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
      continue;
    }
    try {
      // Loading and resizing share the try block, so a failure in either moves on to the next
      // name.
      return resize_lanczos(load_logo_file(path, ICON_SIZE_PIXELS), ICON_SIZE_PIXELS,
                            ICON_SIZE_PIXELS);
    } catch (const std::exception&) {
      // a damaged or unreadable logo gives way to the next one
    }
  }
  return draw_badge();
}

RgbaImage create_tray_icon_image(ConnectionState state, std::string_view /*port*/,
                                 const std::filesystem::path& base_dir) {
  RgbaImage image = load_base_image(base_dir);
  const DotColours colours = dot_colours_for(state);
  draw_ellipse(image, DOT_BOX, colours.fill, colours.outline, 2);
  return image;
}

RgbaImage create_tray_icon_image(ConnectionState state, std::string_view port) {
  std::filesystem::path base;
  try {
    base = get_base_dir();
  } catch (const std::exception&) {
    // without a resource directory the badge is drawn
  }
  return create_tray_icon_image(state, port, base);
}

}  // namespace pelorin
