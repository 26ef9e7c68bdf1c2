/*
 * Keeps a picture as one flat byte array in row order; the constructor fixes its size, and both
 * accessors turn a coordinate into the same byte offset.
 */
#include "tray_app/rgba_image.h"

#include <cstddef>

namespace pelorin {

RgbaImage::RgbaImage(int w, int h, Rgba fill) : width(w), height(h) {
  if (w <= 0 || h <= 0) {
    throw ImageError("image size must be positive");
  }
  // Both factors are widened before they are multiplied, so a large size is not computed in int.
  pixels.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = fill.r;
    pixels[i + 1] = fill.g;
    pixels[i + 2] = fill.b;
    pixels[i + 3] = fill.a;
  }
}

// The caller keeps x and y inside the image. At width 64, pixel (2, 1) starts at byte (64 + 2) * 4
// = 264.
Rgba RgbaImage::at(int x, int y) const {
  const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                         static_cast<std::size_t>(x)) *
                        4;
  return {pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]};
}

void RgbaImage::set(int x, int y, Rgba colour) {
  const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                         static_cast<std::size_t>(x)) *
                        4;
  pixels[i] = colour.r;
  pixels[i + 1] = colour.g;
  pixels[i + 2] = colour.b;
  pixels[i + 3] = colour.a;
}

}  // namespace pelorin
