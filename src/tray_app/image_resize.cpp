/*
 * Adapts the 8-bit Lanczos resampler to RgbaImage with four channels per pixel, and turns its
 * ResampleError into ImageError so that callers handle one exception type.
 */
#include "tray_app/image_resize.h"

#include <span>

#include "listener/media/lanczos.h"

namespace pelorin {

RgbaImage resize_lanczos(const RgbaImage& image, int width, int height) {
  // A picture already of the right size is copied unfiltered.
  if (image.width == width && image.height == height) {
    return image;
  }
  try {
    Image8 out = lanczos_resize(std::span<const std::uint8_t>(image.pixels), image.width,
                                image.height, 4, width, height);
    RgbaImage result;
    result.width = out.width;
    result.height = out.height;
    result.pixels = std::move(out.pixels);
    return result;
  } catch (const ResampleError& e) {
    throw ImageError(e.what());
  }
}

}  // namespace pelorin
