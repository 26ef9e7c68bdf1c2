/*
 * Turns encoded album art into dithered RGB565 pixels and, through encode_cover, into their base64
 * text. Both raw_cover overloads share cover_from, which hands the decoder a CoverRows sink; the
 * decoded pixels flow through it into a LanczosStream, whose finished image goes to dither_rgb565.
 * rgb565_cover starts from pixels already decoded and joins at the resize. The lookup tables are
 * the only state shared between calls, and they stay constant once built.
 */
#include "listener/media/cover_encoder.h"

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <utility>

namespace pelorin {
namespace {

constexpr int RGB = 3;

constexpr std::array<std::array<int, 4>, 4> BAYER{{
    {0, 8, 2, 10},
    {12, 4, 14, 6},
    {3, 11, 1, 9},
    {15, 7, 13, 5},
}};

// Floor division, so that negative biases round toward minus infinity.
constexpr int floor_div(int a, int b) {
  // b must be positive. For a = -7 and b = 4 this gives -(10 / 4) = -2, where plain division would
  // give -1.
  return a >= 0 ? a / b : -((-a + b - 1) / b);
}

struct DitherTables {
  // Index (y & 3) * 4 + (x & 3), then the 8-bit value.
  std::array<std::array<std::uint8_t, 256>, 16> five{};
  std::array<std::array<std::uint8_t, 256>, 16> six{};
};

DitherTables build_tables() {
  DitherTables t;
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      // The bias runs from -8 to 7, so half spans -4 to 3 and quarter -2 to 1: one 5-bit step (8
      // values) and one 6-bit step (4 values). Red 101 thus becomes 13 in the two cells where half
      // is 3, since 104 >> 3 is 13, and 12 in the other fourteen.
      const int bias = BAYER[y][x] - 8;
      const int half = floor_div(bias, 2);
      const int quarter = floor_div(bias, 4);
      auto& five = t.five[y * 4 + x];
      auto& six = t.six[y * 4 + x];
      for (int i = 0; i < 256; ++i) {
        // A negative sum shifts to -1 and clamps to 0.
        five[i] = static_cast<std::uint8_t>(std::clamp((i + half) >> 3, 0, 31));
        // The upper clamp counts too: 255 + 1 shifts to 64, one more than 6 bits hold.
        six[i] = static_cast<std::uint8_t>(std::clamp((i + quarter) >> 2, 0, 63));
      }
    }
  }
  return t;
}

const DitherTables& tables() {
  // Built on the first call; the language runs this initialisation once even when threads race.
  static const DitherTables TABLES = build_tables();
  return TABLES;
}

// 88 x 88 RGB pixels to the board's little-endian RGB565 words, dithered.
std::string dither_rgb565(const Image8& small) {
  const DitherTables& t = tables();
  std::string raw(static_cast<std::size_t>(COVER_PX) * COVER_PX * 2, '\0');
  // p advances without a bounds check, so small must hold COVER_PX * COVER_PX * 3 bytes.
  const std::uint8_t* p = small.pixels.data();
  std::size_t o = 0;
  for (int y = 0; y < COVER_PX; ++y) {
    for (int x = 0; x < COVER_PX; ++x, p += RGB) {
      const int index = (y & 3) * 4 + (x & 3);
      // Red takes bits 11 to 15, green 5 to 10 and blue 0 to 4. Pure red is 0xF800, stored as 00
      // F8.
      const unsigned word = (static_cast<unsigned>(t.five[index][p[0]]) << 11) |
                            (static_cast<unsigned>(t.six[index][p[1]]) << 5) | t.five[index][p[2]];
      raw[o++] = static_cast<char>(word & 0xFF);
      raw[o++] = static_cast<char>(word >> 8);
    }
  }
  return raw;
}

// Decoded rows straight into the resize to the cover's size.
class CoverRows : public platform::ImageRowSink {
 public:
  void start(int width, int height, int channels) override {
    _stream = std::make_unique<LanczosStream>(width, height, channels, COVER_PX, COVER_PX);
  }
  void row(std::span<const std::uint8_t> pixels) override { _stream->push_row(pixels); }
  // An interlaced PNG is filtered as it is stored, so it is never assembled.
  bool takes_interlaced_pixels() const override { return true; }
  void pixels(int y, int x_first, int x_step, std::span<const std::uint8_t> pixels) override {
    _stream->push_pixels(y, x_first, x_step, pixels);
  }
  Image8 finish() {
    // Still null when the decoder returned without calling start.
    if (!_stream) {
      throw CoverDecodeError("cannot decode image: no pixels");
    }
    return _stream->finish();
  }

 private:
  std::unique_ptr<LanczosStream> _stream;
};

// Bytes in memory reach the decoder as a span, so that one that wants them whole (WIC) copies
// nothing; a source is read as the decoder needs it.
template <typename Input>
std::string cover_from(Input& encoded) {
  CoverRows rows;
  try {
    platform::decode_image_rows(encoded, platform::PixelFormat::RGB, rows,
                                platform::MinimumSize{COVER_MIN_DECODE_PX, COVER_MIN_DECODE_PX});
    return dither_rgb565(rows.finish());
  } catch (const CoverDecodeError&) {
    throw;
  } catch (const platform::ImageDecodeError& e) {
    throw CoverDecodeError(e.what());
  } catch (const ResampleError& e) {
    throw CoverDecodeError(std::string("cannot resize image: ") + e.what());
  }
}

}  // namespace

Image8 decode_rgb(std::span<const std::uint8_t> encoded) {
  try {
    platform::DecodedImage decoded = platform::decode_image(encoded, platform::PixelFormat::RGB);
    return Image8{decoded.width, decoded.height, decoded.channels, std::move(decoded.pixels)};
  } catch (const platform::ImageDecodeError& e) {
    throw CoverDecodeError(e.what());
  }
}

std::string rgb565_cover(const Image8& rgb) {
  // ResampleError is not translated here, unlike in cover_from; a buffer that is not width *
  // height * 3 bytes raises it.
  return dither_rgb565(lanczos_resize(rgb.pixels, rgb.width, rgb.height, RGB, COVER_PX, COVER_PX));
}

std::string raw_cover(std::span<const std::uint8_t> encoded) {
  return cover_from(encoded);
}

std::string raw_cover(platform::ImageSource& encoded) {
  return cover_from(encoded);
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups: 15488 bytes make 5163 groups, so 20652 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out.push_back(ALPHABET[(v >> 18) & 63]);
    out.push_back(ALPHABET[(v >> 12) & 63]);
    out.push_back(ALPHABET[(v >> 6) & 63]);
    out.push_back(ALPHABET[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // A lone byte fills one character and the top two bits of the next, so 0xFF becomes "/w==".
    // Two bytes fill three characters and need one "=".
    std::uint32_t v = bytes[i] << 16;
    if (rest == 2) {
      v |= bytes[i + 1] << 8;
    }
    out.push_back(ALPHABET[(v >> 18) & 63]);
    out.push_back(ALPHABET[(v >> 12) & 63]);
    out.push_back(rest == 2 ? ALPHABET[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

namespace {

std::string base64_of(const std::string& raw) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
}

}  // namespace

std::string encode_cover(std::span<const std::uint8_t> encoded) {
  return base64_of(raw_cover(encoded));
}

std::string encode_cover(platform::ImageSource& encoded) {
  return base64_of(raw_cover(encoded));
}

}  // namespace pelorin
