#pragma once

#include "tray_app/rgba_image.h"

namespace pelorin {

// Resizes to exactly width x height with the Lanczos filter (a picture that is not square is
// stretched). Throws ImageError.
RgbaImage resize_lanczos(const RgbaImage& image, int width, int height);

}  // namespace pelorin
