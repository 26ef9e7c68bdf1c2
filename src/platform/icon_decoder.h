#pragma once

#include <cstdint>
#include <span>

#include "platform/image_decoder.h"

namespace pelorin::platform {

// Decodes an ICO file to RGBA (straight alpha, rows top to bottom): its picture of
// preferred_side x preferred_side when it holds one, else the largest (by area, then colour
// depth); a picture that fails to decode gives way to the next. Pictures may be stored as PNG
// or as bitmaps with their transparency mask; the platform's own codec decodes them (WIC on
// Windows, Qt's image reader on Linux). Any thread may call it. Throws ImageDecodeError, also
// for pictures over IMAGE_MAX_PIXELS.
DecodedImage decode_icon(std::span<const std::uint8_t> encoded, int preferred_side = 0);

}  // namespace pelorin::platform
