// Album-art bytes come from any player (and through it from any web page): the encoder must
// reject whatever is not an image without crashing, and give the board's exact size otherwise.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <string>

#include "listener/media/cover_encoder.h"

namespace {

// The bytes a few at a time, as a file may give them.
class Trickle : public pelorin::platform::ImageSource {
 public:
  explicit Trickle(std::span<const std::uint8_t> bytes) : _bytes(bytes) {}
  std::size_t read(std::span<std::uint8_t> out) override {
    const std::size_t n = std::min({out.size(), _bytes.size() - _offset, 1 + _offset % 13});
    std::copy_n(_bytes.data() + _offset, n, out.data());
    _offset += n;
    return n;
  }
  void rewind() override { _offset = 0; }

 private:
  std::span<const std::uint8_t> _bytes;
  std::size_t _offset = 0;
};

template <typename Input>
std::string cover_or_error(Input&& input) {
  try {
    const std::string text = pelorin::encode_cover(input);
    if (text.size() != 20652) {
      std::abort();
    }
    return text;
  } catch (const pelorin::CoverDecodeError& e) {
    return std::string("error: ") + e.what();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Read whole or a few bytes at a time, the bytes give the same cover or the same refusal.
  const std::string whole = cover_or_error(std::span(data, size));
  Trickle trickle(std::span(data, size));
  if (cover_or_error(trickle) != whole) {
    std::abort();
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
