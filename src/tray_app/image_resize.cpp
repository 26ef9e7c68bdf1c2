#include "tray_app/image_resize.h"

namespace pelorin {

// The Lanczos resampler of the album-art encoder is the one to use; until it is linked in,
// only pictures of the wanted size pass and the others give way to the drawn badge.
RgbaImage resize_lanczos(const RgbaImage& image, int width, int height) {
  if (image.width == width && image.height == height) {
    return image;
  }
  throw ImageError("no resampler available for this size");
}

}  // namespace pelorin
