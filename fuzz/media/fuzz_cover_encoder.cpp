// Album-art bytes come from any player (and through it from any web page): the encoder must
// reject whatever is not an image without crashing, and give the board's exact size otherwise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "listener/media/cover_encoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const std::string text = pelorin::encode_cover(std::span(data, size));
    if (text.size() != 20652) {
      std::abort();
    }
  } catch (const pelorin::CoverDecodeError&) {
  }
  // The same bytes as raw pixels of a small image, through the resampler alone.
  if (size >= 3) {
    const int width = 1 + data[0] % 64;
    const int channels = 3 + data[1] % 2;
    const std::size_t row = static_cast<std::size_t>(width) * channels;
    const int height = static_cast<int>((size - 3) / row);
    if (height > 0) {
      const int out = 1 + data[2] % 128;
      const auto image =
          pelorin::lanczos_resize(std::span(data + 3, row * static_cast<std::size_t>(height)),
                                  width, height, channels, out, out);
      if (image.pixels.size() != static_cast<std::size_t>(out) * out * channels) {
        std::abort();
      }
    }
  }
  return 0;
}
