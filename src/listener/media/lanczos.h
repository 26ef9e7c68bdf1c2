#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

namespace pelorin {

// An 8-bit image with interleaved channels (3 = RGB, 4 = RGBA), rows top to bottom.
struct Image8 {
  int width = 0;
  int height = 0;
  int channels = 0;
  std::vector<std::uint8_t> pixels;  // width * height * channels bytes
};

class ResampleError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Resizes with the three-lobe Lanczos filter, one axis after the other: each output pixel is
// the normalised weighted sum of the source pixels under the filter, whose support widens by the
// scale factor when shrinking. Aspect ratio is not kept. With four channels the colour is
// weighted by alpha while filtering (so transparent pixels do not bleed their colour into
// visible edges) unless premultiply_alpha is false.
// Throws ResampleError on a size or channel count it cannot handle.
Image8 lanczos_resize(std::span<const std::uint8_t> pixels, int width, int height, int channels,
                      int out_width, int out_height, bool premultiply_alpha = true);

// The same resize (without premultiplying) fed one source row at a time, top to bottom: each row
// is filtered across as it arrives, so the source image is never held, only its rows narrowed to
// out_width. Gives exactly the pixels of lanczos_resize. Throws ResampleError on a size or channel
// count it cannot handle, on a row of the wrong length or on rows past the height.
class LanczosStream {
 public:
  LanczosStream(int width, int height, int channels, int out_width, int out_height);
  ~LanczosStream();
  LanczosStream(const LanczosStream&) = delete;
  LanczosStream& operator=(const LanczosStream&) = delete;

  void push_row(std::span<const std::uint8_t> row);
  // Some pixels of row y, as an interlaced image stores them: those at x_first, x_first + x_step,
  // ... (pixels.size() / channels of them). Rows may come in any order and in pieces, each pixel
  // once; a row is filtered across in exact integer sums as its pieces come, so the result is
  // still exactly that of lanczos_resize. Not to be mixed with push_row.
  void push_pixels(int y, int x_first, int x_step, std::span<const std::uint8_t> pixels);
  // The resized image, once every row has been pushed (ResampleError before that).
  Image8 finish();

 private:
  struct State;
  std::unique_ptr<State> _state;
};

}  // namespace pelorin
