#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

#include "listener/media/lanczos.h"

namespace pelorin {

// Edge of the square album art the board shows, in pixels.
inline constexpr int COVER_PX = 88;

// The bytes are no image the decoder understands, or a broken one.
class CoverDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Decodes PNG or JPEG bytes into 8-bit RGB; alpha is dropped without blending, grey and palette
// images are expanded. Throws CoverDecodeError.
Image8 decode_rgb(std::span<const std::uint8_t> encoded);

// 88 x 88 album art from RGB pixels: Lanczos resize (stretching, never cropping), 4x4 ordered
// dither to RGB565, little-endian words, row-major. Returns the 15488 raw bytes.
std::string rgb565_cover(const Image8& rgb);

// The whole encoder: the encoded image bytes in, the base64 text of the RGB565 cover out
// (20652 characters). Throws CoverDecodeError when the bytes cannot be decoded.
std::string encode_cover(std::span<const std::uint8_t> encoded);

// Standard base64 with "=" padding, no line breaks.
std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace pelorin
