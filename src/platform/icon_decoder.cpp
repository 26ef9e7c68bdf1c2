// The choice among an ICO file's pictures, the same on every platform; the pictures themselves
// are decoded by the backend's codec.
#include "platform/icon_decoder.h"

#include <algorithm>
#include <string>

#include "platform/icon_pictures.h"

namespace pelorin::platform {
namespace {

// The header is three 16-bit fields (zero, type, count), and entry i of the directory starts at 6
// + 16 * i, so entry 2 is at byte 38.
constexpr std::size_t HEADER_BYTES = 6;
constexpr std::size_t ENTRY_BYTES = 16;

// Builds a little-endian number of at most 4 bytes from its last byte down: 0x10 0x01 gives
// 0x0110, or 272. Reading past the end throws, so callers read fields without checking the length
// first.
std::uint32_t read_le(std::span<const std::uint8_t> bytes, std::size_t offset, int size) {
  if (offset + static_cast<std::size_t>(size) > bytes.size()) {
    throw ImageDecodeError("cannot decode icon: its directory is truncated");
  }
  std::uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) {
    value = (value << 8) | bytes[offset + static_cast<std::size_t>(i)];
  }
  return value;
}

// Preferred side first, then larger area, then more bits per pixel; the directory's order
// among equals.
bool tried_before(const IconPicture& a, const IconPicture& b, int preferred_side) {
  // With a preferred side of 0 no picture fits, as the listed sides are at least 1, and area
  // decides.
  const bool a_fits = a.width == preferred_side && a.height == preferred_side;
  const bool b_fits = b.width == preferred_side && b.height == preferred_side;
  if (a_fits != b_fits) {
    return a_fits;
  }
  const long area_a = static_cast<long>(a.width) * a.height;
  const long area_b = static_cast<long>(b.width) * b.height;
  return area_a != area_b ? area_a > area_b : a.bit_count > b.bit_count;
}

}  // namespace

std::vector<IconPicture> icon_pictures_in_order(std::span<const std::uint8_t> encoded,
                                                int preferred_side) {
  const std::uint32_t type = read_le(encoded, 2, 2);
  // Type 1 is an icon, type 2 a cursor.
  if (read_le(encoded, 0, 2) != 0 || (type != 1 && type != 2)) {
    throw ImageDecodeError("cannot identify image: not an icon file");
  }
  const std::uint32_t count = read_le(encoded, 4, 2);
  if (count == 0) {
    throw ImageDecodeError("cannot decode icon: it holds no picture");
  }
  std::vector<IconPicture> pictures;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t at = HEADER_BYTES + ENTRY_BYTES * i;
    IconPicture picture;
    // Survives skipping and sorting, because decode_icon_picture() finds the picture by its
    // directory place.
    picture.index = i;
    // A side of 0 in the directory means 256.
    picture.width = static_cast<int>(read_le(encoded, at, 1));
    picture.height = static_cast<int>(read_le(encoded, at + 1, 1));
    picture.width = picture.width == 0 ? 256 : picture.width;
    picture.height = picture.height == 0 ? 256 : picture.height;
    picture.bit_count = static_cast<int>(read_le(encoded, at + 6, 2));
    const std::size_t size = read_le(encoded, at + 8, 4);
    const std::size_t offset = read_le(encoded, at + 12, 4);
    // Testing the offset first keeps the subtraction from wrapping below zero. In a 100-byte file,
    // offset 90 leaves 10 bytes, so a size of 20 is skipped.
    if (offset > encoded.size() || size > encoded.size() - offset) {
      continue;  // a picture outside the file is skipped
    }
    pictures.push_back(picture);
  }
  std::stable_sort(pictures.begin(), pictures.end(),
                   [preferred_side](const IconPicture& a, const IconPicture& b) {
                     return tried_before(a, b, preferred_side);
                   });
  return pictures;
}

DecodedImage decode_icon(std::span<const std::uint8_t> encoded, int preferred_side) {
  // Reported as it stands when every listed picture lay outside the file and the loop never runs.
  std::string last_failure = "cannot decode icon: it holds no usable picture";
  for (const IconPicture& picture : icon_pictures_in_order(encoded, preferred_side)) {
    try {
      DecodedImage image = decode_icon_picture(encoded, picture.index);
      // Widened before multiplying, so that large sides cannot overflow int.
      if (static_cast<unsigned long long>(image.width) *
              static_cast<unsigned long long>(image.height) >
          IMAGE_MAX_PIXELS) {
        // Caught just below, so an oversized picture also gives way to the next one.
        throw ImageDecodeError("image too large: " + std::to_string(image.width) + "x" +
                               std::to_string(image.height));
      }
      return image;
    } catch (const ImageDecodeError& e) {
      // Only the last picture's failure reaches the caller; exceptions of other types end the loop
      // at once.
      last_failure = e.what();
    }
  }
  throw ImageDecodeError(last_failure);
}

}  // namespace pelorin::platform
