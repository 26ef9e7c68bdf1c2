#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>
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

// Takes a decoded image row by row, top to bottom, so that no caller has to hold all of it.
class ImageRowSink {
 public:
  virtual ~ImageRowSink() = default;
  // Once, before the first row: the size and channel count of the rows that follow.
  virtual void start(int width, int height, int channels) = 0;
  // Each row in turn: width * channels bytes, valid only during the call.
  virtual void row(std::span<const std::uint8_t> pixels) = 0;
  // True for a sink that takes an interlaced image's pixels as they are stored, through
  // pixels() instead of row(): the decoder then reads the image once and assembles no rows.
  virtual bool takes_interlaced_pixels() const { return false; }
  // Pixels x_first, x_first + x_step, ... of row y (pixels.size() / channels of them), valid
  // only during the call. Rows come in any order and in pieces; every pixel comes once.
  virtual void pixels(int /*y*/, int /*x_first*/, int /*x_step*/,
                      std::span<const std::uint8_t> /*pixels*/) {
    throw std::logic_error("this image sink takes whole rows only");
  }
};

// The whole image, for callers that want it in one piece.
class WholeImage : public ImageRowSink {
 public:
  void start(int width, int height, int channels) override {
    _image = DecodedImage{width, height, channels, {}};
    _image.pixels.resize(static_cast<std::size_t>(width) * height * channels);
    _filled = 0;
  }
  void row(std::span<const std::uint8_t> pixels) override {
    std::copy(pixels.begin(), pixels.end(), _image.pixels.data() + _filled);
    _filled += pixels.size();
  }
  bool takes_interlaced_pixels() const override { return true; }
  void pixels(int y, int x_first, int x_step, std::span<const std::uint8_t> pixels) override {
    const auto channels = static_cast<std::size_t>(_image.channels);
    std::uint8_t* out =
        _image.pixels.data() + (static_cast<std::size_t>(y) * _image.width + x_first) * channels;
    for (std::size_t at = 0; at < pixels.size(); at += channels, out += x_step * channels) {
      std::copy_n(&pixels[at], channels, out);
    }
  }
  DecodedImage take() { return std::move(_image); }

 private:
  DecodedImage _image;
  std::size_t _filled = 0;
};

// How small a decoder may make an image on the way: it may shrink it by a power of two (a JPEG
// by 1/2, 1/4 or 1/8, in the transform, which is far cheaper than decoding every pixel) as long
// as both sides stay at least this large. An image already smaller keeps its size.
struct MinimumSize {
  int width = 0;
  int height = 0;
};

// Decodes as decode_image does, giving the rows to sink as they are decoded; with reduce_to,
// possibly at a reduced size (start() tells). The decoder's own memory stays bounded where the
// platform allows it (on Linux: a few rows; an interlaced PNG pass by pass to a sink that takes
// its pixels as stored, otherwise in bands of rows; and progressive JPEGs, which hold their whole
// transform, refused past a fixed budget). Throws ImageDecodeError
// (also for images over IMAGE_MAX_PIXELS); an exception from the sink passes through unchanged.
void decode_image_rows(std::span<const std::uint8_t> encoded, PixelFormat format,
                       ImageRowSink& sink, std::optional<MinimumSize> reduce_to = std::nullopt);

// Encoded bytes taken piece by piece, so that a large file need not be held whole. An
// exception thrown here passes through the decoder unchanged.
class ImageSource {
 public:
  virtual ~ImageSource() = default;
  // Up to out.size() of the next bytes into out; 0 only at the end.
  virtual std::size_t read(std::span<std::uint8_t> out) = 0;
  // Back to the first byte, for a decoder that reads the image more than once; throws when the
  // source can no longer give the same bytes.
  virtual void rewind() = 0;
};

// Bytes already in memory, which must outlive the source.
class MemoryImageSource : public ImageSource {
 public:
  explicit MemoryImageSource(std::span<const std::uint8_t> bytes) : _bytes(bytes) {}
  std::size_t read(std::span<std::uint8_t> out) override {
    const std::size_t n = std::min(out.size(), _bytes.size() - _offset);
    std::copy_n(_bytes.data() + _offset, n, out.data());
    _offset += n;
    return n;
  }
  void rewind() override { _offset = 0; }

 private:
  std::span<const std::uint8_t> _bytes;
  std::size_t _offset = 0;
};

// decode_image_rows over a source: the same checks, errors and rows as over the same bytes in
// memory. On Linux the bytes are read in chunks as the decoder needs them (an interlaced PNG
// once per band); elsewhere they may be read whole first.
void decode_image_rows(ImageSource& encoded, PixelFormat format, ImageRowSink& sink,
                       std::optional<MinimumSize> reduce_to = std::nullopt);

}  // namespace pelorin::platform
