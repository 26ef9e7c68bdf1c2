#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/image_decoder.h"

namespace pelorin::platform {

// One picture as an ICO file's directory lists it.
struct IconPicture {
  std::size_t index = 0;  // its place in the directory, as the codecs count frames
  int width = 0;
  int height = 0;
  int bit_count = 0;
};

// The pictures of the directory that lie inside the file, in the order decode_icon tries them.
// Throws ImageDecodeError when the bytes are no icon file or list no picture.
std::vector<IconPicture> icon_pictures_in_order(std::span<const std::uint8_t> encoded,
                                                int preferred_side);

// The backend's part: picture `index` of the ICO file, decoded by the platform's codec to RGBA.
// Throws ImageDecodeError.
DecodedImage decode_icon_picture(std::span<const std::uint8_t> encoded, std::size_t index);

}  // namespace pelorin::platform
