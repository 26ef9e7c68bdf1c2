#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace pelorin::platform {

// Past this an image is refused: decoding it would take seconds and gigabytes.
inline constexpr unsigned long long IMAGE_MAX_PIXELS = 64ULL * 1024 * 1024;

// The bytes are no image the decoder understands, or a broken one. what() is one line.
class ImageDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a decoded image is converted to.
enum class PixelFormat {
  RGB,   // alpha (stored or from a transparency chunk) dropped without blending
  RGBA,  // straight (not premultiplied) alpha; opaque where the image has none
};

// 8-bit pixels, interleaved, rows top to bottom.
struct DecodedImage {
  int width = 0;
  int height = 0;
  int channels = 0;                  // 3 for RGB, 4 for RGBA
  std::vector<std::uint8_t> pixels;  // width * height * channels bytes
};

// Decodes PNG or JPEG bytes (the only formats accepted, on every platform); grey and palette
// images are expanded. Any thread may call it. Throws ImageDecodeError, also for images over
// IMAGE_MAX_PIXELS.
DecodedImage decode_image(std::span<const std::uint8_t> encoded, PixelFormat format);

}  // namespace pelorin::platform
