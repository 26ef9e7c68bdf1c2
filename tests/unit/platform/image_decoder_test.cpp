/*
 * Decodes image files and looks at single pixels to pin down how decode_image treats transparency,
 * opaque sources and unusable input. Each test loads a file's bytes with fixture() and decodes
 * them from memory. Where RGBA and RGB results are compared, pixel_at brings both to four
 * components first.
 */
#include "platform/image_decoder.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace pelorin::platform
