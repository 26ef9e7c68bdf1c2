#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "tray_app/rgba_image.h"

namespace pelorin {

// Decodes a PNG to RGBA through the platform's image decoder. Throws ImageError.
RgbaImage decode_image_bytes(std::string_view bytes);

// Decodes an ICO file through the platform's icon decoder: its picture of the preferred side
// length when it holds one, else the largest (by area, then colour depth). A picture that fails
// gives way to the next. Throws ImageError.
RgbaImage decode_ico_bytes(std::string_view bytes, int preferred_side = 0);

// Reads a logo file; ".ico" files are decoded as icons, the rest must be PNG. Throws ImageError.
RgbaImage load_logo_file(const std::filesystem::path& path, int preferred_side = 0);

}  // namespace pelorin
