#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "listener/media/lanczos.h"
#include "platform/image_decoder.h"

namespace pelorin {

// Edge of the square album art the board shows, in pixels.
inline constexpr int COVER_PX = 88;
// A reduced-scale decode keeps both sides at least this large before the Lanczos resize.
inline constexpr int COVER_MIN_DECODE_PX = 3 * COVER_PX;

// Album art that the platform's decoder refused: the decoder's error under the name the media
// messages give it.
class CoverDecodeError : public platform::ImageDecodeError {
 public:
  using platform::ImageDecodeError::ImageDecodeError;
};

// Decodes PNG or JPEG bytes into 8-bit RGB through the platform's decoder; alpha is dropped
// without blending, grey and palette images are expanded. Throws CoverDecodeError.
Image8 decode_rgb(std::span<const std::uint8_t> encoded);

// 88 x 88 album art from RGB pixels: Lanczos resize (stretching, never cropping), 4x4 ordered
// dither to RGB565, little-endian words, row-major. Returns the 15488 raw bytes.
std::string rgb565_cover(const Image8& rgb);

// The raw cover straight from the encoded bytes: the rows go into the resize as they are
// decoded, so the source image is never held whole, and a JPEG is decoded at the smallest of
// 1/2, 1/4 and 1/8 scale that keeps both sides at least 3 x COVER_PX (which keeps the result
// within one RGB565 step of resizing the full image). Throws CoverDecodeError.
std::string raw_cover(std::span<const std::uint8_t> encoded);
// The same from a source read piece by piece; what the source throws passes through.
std::string raw_cover(platform::ImageSource& encoded);

// The whole encoder: the encoded image bytes in, the base64 text of the RGB565 cover out
// (20652 characters). Throws CoverDecodeError when the bytes cannot be decoded.
std::string encode_cover(std::span<const std::uint8_t> encoded);
std::string encode_cover(platform::ImageSource& encoded);

// Standard base64 with "=" padding, no line breaks.
std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace pelorin
