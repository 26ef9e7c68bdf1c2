#include "platform/image_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/png_writer.h"

namespace pelorin::platform {
namespace {

std::vector<std::uint8_t> fixture(const std::string& name) {
  // Null when the variable is not set; the path then starts at the working directory.
  const char* root = std::getenv("PELORIN_SOURCE_DIR");
  const std::string path = std::string(root ? root : ".") + "/tests/fixtures/media/" + name;
  std::ifstream in(path, std::ios::binary);
  // The ASSERT macros return without a value and cannot be used in a function that has a result. A
  // missing file is reported here and the test goes on with an empty vector.
  EXPECT_TRUE(in.good()) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using Pixel = std::array<int, 4>;

Pixel pixel_at(const DecodedImage& image, int x, int y) {
  // Rows follow each other without padding. In an RGB image 120 wide, pixel (13, 17) starts at (17
  // * 120 + 13) * 3 = 6159.
  const auto at = (static_cast<std::size_t>(y) * image.width + x) * image.channels;
  // The 255 stays for three-channel images, so an RGB pixel compares equal to an opaque RGBA one.
  Pixel p{0, 0, 0, 255};
  for (int c = 0; c < image.channels; ++c) {
    p[c] = image.pixels[at + c];
  }
  return p;
}

struct AlphaCase {
  const char* name;
  int x;
  Pixel rgba;  // as the RGBA decoding gives it; the RGB one gives the same colour
};

// The logo keeps its transparency; album art keeps each pixel's stored colour without it.
TEST(ImageDecoder, RgbaKeepsAlphaFromEverySourceAndRgbDropsIt) {
  const AlphaCase cases[] = {
      {"transparent_white.png", 0, {255, 255, 255, 0}},  // stored alpha
      {"palette_transparent.png", 0, {255, 0, 0, 255}},  // transparency chunk of a palette
      {"palette_transparent.png", 1, {0, 255, 0, 0}},
      {"palette_transparent.png", 2, {0, 0, 255, 128}},
      {"grey_100.png", 0, {100, 100, 100, 255}},  // no alpha at all: opaque
      {"palette_black.png", 0, {0, 0, 0, 255}},
      {"one_pixel.png", 0, {128, 128, 128, 255}},
  };
  for (const AlphaCase& c : cases) {
    const auto bytes = fixture(c.name);
    const DecodedImage rgba = decode_image(bytes, PixelFormat::RGBA);
    const DecodedImage rgb = decode_image(bytes, PixelFormat::RGB);
    // Channels and sizes are asserted first, because pixel_at does no bounds check of its own.
    ASSERT_EQ(rgba.channels, 4) << c.name;
    ASSERT_EQ(rgb.channels, 3) << c.name;
    ASSERT_EQ(rgba.pixels.size(), static_cast<std::size_t>(rgba.width) * rgba.height * 4);
    ASSERT_EQ(rgb.pixels.size(), static_cast<std::size_t>(rgb.width) * rgb.height * 3);
    EXPECT_EQ(pixel_at(rgba, c.x, 0), c.rgba) << c.name << " x " << c.x;
    // The RGB result keeps the stored colour and is not blended with a background: transparent
    // green {0, 255, 0, 0} is expected as {0, 255, 0, 255}.
    Pixel colour = c.rgba;
    colour[3] = 255;
    EXPECT_EQ(pixel_at(rgb, c.x, 0), colour) << c.name << " x " << c.x;
  }
}

TEST(ImageDecoder, JpegAsRgbaIsOpaqueWithTheSameColours) {
  const auto bytes = fixture("gradient_120.jpg");
  const DecodedImage rgba = decode_image(bytes, PixelFormat::RGBA);
  const DecodedImage rgb = decode_image(bytes, PixelFormat::RGB);
  ASSERT_EQ(rgba.width, rgb.width);
  ASSERT_EQ(rgba.height, rgb.height);
  // Steps of 17 and 13 share no factor with the 8 by 8 blocks of JPEG, so the samples fall on
  // varying places within the blocks.
  for (int y = 0; y < rgb.height; y += 17) {
    for (int x = 0; x < rgb.width; x += 13) {
      EXPECT_EQ(pixel_at(rgba, x, y), pixel_at(rgb, x, y)) << x << "," << y;
    }
  }
}

TEST(ImageDecoder, BrokenOrForeignBytesThrowImageDecodeError) {
  for (const char* name : {"not_an_image.txt", "truncated.jpg"}) {
    for (const PixelFormat format : {PixelFormat::RGB, PixelFormat::RGBA}) {
      EXPECT_THROW(decode_image(fixture(name), format), ImageDecodeError) << name;
    }
  }
  // The first half still begins with the PNG signature, so this fails on missing data and not on
  // an unknown format.
  auto png = fixture("three_bands_300x100.png");
  png.resize(png.size() / 2);
  EXPECT_THROW(decode_image(png, PixelFormat::RGBA), ImageDecodeError);
  EXPECT_THROW(decode_image({}, PixelFormat::RGBA), ImageDecodeError);
}

// Keeps what the decoder hands over, and checks that it keeps its word on sizes.
class RowRecorder : public ImageRowSink {
 public:
  void start(int width, int height, int channels) override {
    ++starts;
    image = DecodedImage{width, height, channels, {}};
  }
  void row(std::span<const std::uint8_t> pixels) override {
    EXPECT_EQ(pixels.size(), static_cast<std::size_t>(image.width) * image.channels);
    image.pixels.insert(image.pixels.end(), pixels.begin(), pixels.end());
    ++rows;
  }
  int starts = 0;
  int rows = 0;
  DecodedImage image;
};

struct ScaleCase {
  std::optional<MinimumSize> at_least;
  int width, height;  // what the decoder gives
};

// A JPEG is decoded at the smallest of 1/8, 1/4 and 1/2 that keeps both sides at least the
// size asked for, else at full size; the colours stay those of the full-size decode.
TEST(ImageDecoder, JpegIsDecodedAtTheSmallestScaleThatKeepsTheMinimumSize) {
  const auto bytes = fixture("gradient_2112x1584.jpg");
  const DecodedImage full = decode_image(bytes, PixelFormat::RGB);
  ASSERT_EQ(full.width, 2112);
  ASSERT_EQ(full.height, 1584);
  const ScaleCase cases[] = {
      {std::nullopt, 2112, 1584},
      {MinimumSize{264, 198}, 264, 198},     // 1/8 exactly reaches it
      {MinimumSize{264, 264}, 528, 396},     // 1/8 is short of 264 rows: 1/4
      {MinimumSize{600, 100}, 1056, 792},    // 1/4 is too narrow: 1/2
      {MinimumSize{1100, 100}, 2112, 1584},  // even 1/2 is too narrow: full size
      {MinimumSize{5000, 5000}, 2112, 1584},
  };
  for (const ScaleCase& c : cases) {
    for (const PixelFormat format : {PixelFormat::RGB, PixelFormat::RGBA}) {
      RowRecorder rows;
      decode_image_rows(bytes, format, rows, c.at_least);
      const int channels = format == PixelFormat::RGBA ? 4 : 3;
      ASSERT_EQ(rows.starts, 1);
      EXPECT_EQ(rows.image.width, c.width);
      EXPECT_EQ(rows.image.height, c.height);
      EXPECT_EQ(rows.image.channels, channels);
      ASSERT_EQ(rows.rows, c.height);
      const int scale = full.width / c.width;
      for (const auto& [x, y] : {std::pair{0.1, 0.1}, {0.5, 0.5}, {0.9, 0.3}, {0.3, 0.9}}) {
        const int rx = static_cast<int>(x * c.width);
        const int ry = static_cast<int>(y * c.height);
        const Pixel reduced = pixel_at(rows.image, rx, ry);
        const Pixel original = pixel_at(full, rx * scale + scale / 2, ry * scale + scale / 2);
        for (int ch = 0; ch < 3; ++ch) {
          EXPECT_NEAR(reduced[ch], original[ch], 4) << c.width << " at " << x << "," << y;
        }
        EXPECT_EQ(reduced[3], 255);
      }
    }
  }
}

using test::write_png;

std::vector<std::uint8_t> noise_rgb(int width, int height) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  std::uint32_t state = 12345;
  for (auto& v : rgb) {
    state = state * 1664525u + 1013904223u;
    v = static_cast<std::uint8_t>(state >> 24);
  }
  return rgb;
}

// Rows reach the sink in order and complete, whether the file is plain or interlaced; an
// interlaced image larger than the decoder's band (16 MB here) is read in several bands.
TEST(ImageDecoder, PlainAndInterlacedPngGiveTheSameRowsInOrder) {
  struct Case {
    int width, height;
  };
  const Case cases[] = {{1, 1}, {3, 2}, {9, 17}, {300, 101}, {16000, 400}};  // the last: 19 MB
  for (const Case& c : cases) {
    const auto rgb = noise_rgb(c.width, c.height);
    for (const bool interlaced : {false, true}) {
      const auto png = write_png(rgb, c.width, c.height, interlaced);
      RowRecorder rows;
      decode_image_rows(png, PixelFormat::RGB, rows);
      ASSERT_EQ(rows.starts, 1) << c.width << "x" << c.height << " interlaced " << interlaced;
      ASSERT_EQ(rows.rows, c.height) << c.width << "x" << c.height << " interlaced " << interlaced;
      EXPECT_TRUE(rows.image.pixels == rgb)
          << c.width << "x" << c.height << " interlaced " << interlaced;
      if (c.width <= 300) {
        const DecodedImage rgba = decode_image(png, PixelFormat::RGBA);
        ASSERT_EQ(rgba.pixels.size(), rgb.size() / 3 * 4);
        for (std::size_t i = 0; i < rgb.size() / 3; ++i) {
          ASSERT_EQ(rgba.pixels[i * 4 + 1], rgb[i * 3 + 1]) << i;
          ASSERT_EQ(rgba.pixels[i * 4 + 3], 255) << i;
        }
      }
    }
  }
}

// Keeps the pixels of an interlaced image as the decoder hands them over, pass by pass.
class PassRecorder : public RowRecorder {
 public:
  void start(int width, int height, int channels) override {
    RowRecorder::start(width, height, channels);
    image.pixels.assign(static_cast<std::size_t>(width) * height * channels, 0);
    given.assign(static_cast<std::size_t>(width) * height, 0);
  }
  void row(std::span<const std::uint8_t> pixels) override {
    ASSERT_EQ(pixels.size(), static_cast<std::size_t>(image.width) * image.channels);
    ASSERT_LT(rows, image.height);
    std::copy(pixels.begin(), pixels.end(), &image.pixels[rows * pixels.size()]);
    ++rows;
  }
  bool takes_interlaced_pixels() const override { return true; }
  void pixels(int y, int x_first, int x_step, std::span<const std::uint8_t> stored) override {
    ++pieces;
    const auto channels = static_cast<std::size_t>(image.channels);
    ASSERT_EQ(stored.size() % channels, 0u);
    for (std::size_t i = 0; i < stored.size() / channels; ++i) {
      const std::size_t x = x_first + i * x_step;
      ASSERT_LT(x, static_cast<std::size_t>(image.width));
      const std::size_t at = static_cast<std::size_t>(y) * image.width + x;
      ++given[at];
      std::copy_n(&stored[i * channels], channels, &image.pixels[at * channels]);
    }
  }
  int pieces = 0;
  std::vector<int> given;  // per pixel, how often it came
};

// Counts the reads from the start, so a test sees how often the image was read.
class CountingSource : public MemoryImageSource {
 public:
  using MemoryImageSource::MemoryImageSource;
  void rewind() override {
    ++rewinds;
    MemoryImageSource::rewind();
  }
  int rewinds = 0;
};

// A sink that takes an interlaced PNG's pixels as stored gets every pixel once, in one read of
// the file (the header aside), however large the image; a plain PNG still comes in whole rows.
// decode_image takes that way too and gives the same pixels. (WIC assembles an interlaced image
// itself and takes the bytes whole: rows, and no read from the start again.)
TEST(ImageDecoder, InterlacedPngReachesASinkPassByPassInOneRead) {
  struct Case {
    int width, height;
  };
  const Case cases[] = {{1, 1}, {3, 2}, {9, 17}, {300, 101}, {16000, 400}};  // the last: 19 MB
  for (const Case& c : cases) {
    const auto rgb = noise_rgb(c.width, c.height);
    for (const bool interlaced : {false, true}) {
      const auto png = write_png(rgb, c.width, c.height, interlaced);
      CountingSource source(png);
      PassRecorder sink;
      decode_image_rows(source, PixelFormat::RGB, sink);
      const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height) +
                               (interlaced ? " interlaced" : " plain");
#ifdef _WIN32
      const bool by_pass = false;
      EXPECT_EQ(source.rewinds, 0) << name;
#else
      const bool by_pass = interlaced;
      EXPECT_EQ(source.rewinds, 1) << name;  // after the format is told from the first bytes
#endif
      ASSERT_EQ(sink.starts, 1) << name;
      if (by_pass) {
        EXPECT_EQ(sink.rows, 0) << name;
        EXPECT_GT(sink.pieces, 0) << name;
        EXPECT_TRUE(std::all_of(sink.given.begin(), sink.given.end(), [](int n) { return n == 1; }))
            << name;
      } else {
        EXPECT_EQ(sink.pieces, 0) << name;
        EXPECT_EQ(sink.rows, c.height) << name;
      }
      EXPECT_TRUE(sink.image.pixels == rgb) << name;
      EXPECT_TRUE(decode_image(png, PixelFormat::RGB).pixels == rgb) << name;
    }
  }
}

// What the sink throws reaches the caller unchanged, and the decoder is left clean (the sanitizer
// builds see a leak otherwise).
TEST(ImageDecoder, AnExceptionFromTheSinkPassesThrough) {
  struct Refuses : ImageRowSink {
    void start(int, int, int) override {}
    void row(std::span<const std::uint8_t>) override {
      if (++rows == 3) {
        throw std::logic_error("enough");
      }
    }
    int rows = 0;
  };
  const auto plain = write_png(noise_rgb(20, 20), 20, 20, false);
  const auto interlaced = write_png(noise_rgb(20, 20), 20, 20, true);
  for (const auto* bytes : {&plain, &interlaced}) {
    Refuses sink;
    EXPECT_THROW(decode_image_rows(*bytes, PixelFormat::RGB, sink), std::logic_error);
  }
  Refuses sink;
  EXPECT_THROW(
      decode_image_rows(fixture("gradient_120.jpg"), PixelFormat::RGB, sink, MinimumSize{10, 10}),
      std::logic_error);
}

// Bytes given a few at a time, as a file or a pipe may give them; optionally failing after some.
class Trickle : public ImageSource {
 public:
  explicit Trickle(std::vector<std::uint8_t> bytes, std::size_t fail_at = SIZE_MAX)
      : _bytes(std::move(bytes)), _fail_at(fail_at) {}
  std::size_t read(std::span<std::uint8_t> out) override {
    if (_offset >= _fail_at) {
      throw std::logic_error("source gone");
    }
    const std::size_t n = std::min({out.size(), _bytes.size() - _offset, 1 + _offset % 7});
    std::copy_n(_bytes.data() + _offset, n, out.data());
    _offset += n;
    return n;
  }
  void rewind() override {
    ++rewinds;
    _offset = 0;
  }
  int rewinds = 0;

 private:
  std::vector<std::uint8_t> _bytes;
  std::size_t _fail_at;
  std::size_t _offset = 0;
};

// A source read in small pieces gives the rows the same bytes in memory give, and an interlaced
// image larger than a band is read from the start once per band.
TEST(ImageDecoder, SourceInSmallPiecesGivesTheRowsOfItsBytes) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::optional<MinimumSize> reduce_to;
    int rewinds;  // one after sniffing the format, one more per further band
  };
  const Case cases[] = {
      {"gradient_2112x1584.jpg", fixture("gradient_2112x1584.jpg"), std::nullopt, 1},
      {"gradient_2112x1584.jpg reduced", fixture("gradient_2112x1584.jpg"), MinimumSize{264, 264},
       1},
      {"cmyk_dark_red.jpg", fixture("cmyk_dark_red.jpg"), std::nullopt, 1},
      {"plain png", write_png(noise_rgb(300, 101), 300, 101, false), std::nullopt, 1},
      {"interlaced png", write_png(noise_rgb(300, 101), 300, 101, true), std::nullopt, 1},
      {"interlaced png of two bands", write_png(noise_rgb(16000, 400), 16000, 400, true),
       std::nullopt, 2},
  };
  for (const Case& c : cases) {
    RowRecorder whole;
    decode_image_rows(c.bytes, PixelFormat::RGB, whole, c.reduce_to);
    Trickle source(c.bytes);
    RowRecorder pieces;
    decode_image_rows(source, PixelFormat::RGB, pieces, c.reduce_to);
    EXPECT_EQ(pieces.starts, 1) << c.name;
    EXPECT_EQ(pieces.rows, whole.rows) << c.name;
    EXPECT_EQ(pieces.image.width, whole.image.width) << c.name;
    EXPECT_TRUE(pieces.image.pixels == whole.image.pixels) << c.name;
#ifdef _WIN32
    EXPECT_EQ(source.rewinds, 0) << c.name;  // WIC takes the bytes whole, in one pass
#else
    EXPECT_EQ(source.rewinds, c.rewinds) << c.name;
#endif
  }
  // Broken input read in pieces is refused with the same words.
  for (const std::string name : {"truncated.jpg", "not_an_image.txt"}) {
    std::string whole_error;
    std::string pieces_error;
    RowRecorder rows;
    try {
      decode_image_rows(fixture(name), PixelFormat::RGB, rows);
    } catch (const ImageDecodeError& e) {
      whole_error = e.what();
    }
    Trickle source(fixture(name));
    try {
      decode_image_rows(source, PixelFormat::RGB, rows);
    } catch (const ImageDecodeError& e) {
      pieces_error = e.what();
    }
    EXPECT_FALSE(whole_error.empty()) << name;
    EXPECT_EQ(pieces_error, whole_error) << name;
  }
}

// What the source throws reaches the caller unchanged, from the first bytes or from the middle
// of the image, and the decoder is left clean (the sanitizer builds see a leak otherwise).
TEST(ImageDecoder, AnExceptionFromTheSourcePassesThrough) {
  const auto png = write_png(noise_rgb(64, 64), 64, 64, false);
  const auto interlaced = write_png(noise_rgb(64, 64), 64, 64, true);
  const auto jpeg = fixture("gradient_2112x1584.jpg");
  for (const auto* bytes : {&png, &interlaced, &jpeg}) {
    for (const std::size_t fail_at : {std::size_t{0}, bytes->size() / 2}) {
      Trickle source(*bytes, fail_at);
      RowRecorder rows;
      EXPECT_THROW(decode_image_rows(source, PixelFormat::RGB, rows), std::logic_error)
          << bytes->size() << " failing at " << fail_at;
    }
  }
}

}  // namespace
}  // namespace pelorin::platform
