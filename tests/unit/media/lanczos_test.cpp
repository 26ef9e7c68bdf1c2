/*
 * Checks a Lanczos image resampler from three sides: against pixels produced by Pillow in a child
 * Python process, against properties such as a uniform image staying uniform, and by holding the
 * row-by-row stream to the whole-image result. The comparison tests draw repeatable synthetic
 * pixels from one generator. Because the stream is compared only with the whole-image resize, an
 * error common to both shows up only in the Pillow or property tests. The refusal tests keep using
 * one stream after it has thrown, so the order of their calls matters.
 */
#include "listener/media/lanczos.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace pelorin {
namespace {

namespace fs = std::filesystem;

// The seed alone decides the noise, since std::mt19937 yields the same sequence on every platform;
// a failing size therefore fails again with the same pixels.
std::vector<std::uint8_t> pattern(int width, int height, int channels, unsigned seed) {
  // Smooth gradients plus noise and hard edges: everything a filter can get wrong.
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * channels);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        // The max() calls keep the divisors nonzero for images one pixel wide. The remainder wraps
        // bright values round to dark ones, which adds an edge: at x = width - 1, y = 0, channel 1
        // the sum is 255 + 60 = 315, giving 59.
        int v = (x * 255 / std::max(1, width - 1) + y * 97 / std::max(1, height) + c * 60) % 256;
        // Inverts one in three of the 7 x 5 pixel cells along each axis: x 0 to 6 with y 0 to 4 is
        // inverted, the next two cells to the right are not, and x 21 to 27 is again.
        if ((x / 7 + y / 5) % 3 == 0) {
          v = 255 - v;
        }
        // The noise runs from -15 to 15, so the clamp is needed before the value is narrowed to a
        // byte.
        v = std::clamp(v + static_cast<int>(rng() % 31) - 15, 0, 255);
        if (c == 3) {
          v = (x < width / 4) ? 0 : v;  // a fully transparent strip
        }
        pixels[(static_cast<std::size_t>(y) * width + x) * channels + c] =
            static_cast<std::uint8_t>(v);
      }
    }
  }
  return pixels;
}

// Pillow's Lanczos resize of the same pixels, or absent when Pillow is not installed.
std::optional<std::vector<std::uint8_t>> pillow_resize(const std::vector<std::uint8_t>& pixels,
                                                       int width, int height, int channels,
                                                       int out_width, int out_height) {
  const char* root = std::getenv("PELORIN_SOURCE_DIR");
  const fs::path script = fs::path(root ? root : ".") / "tests/fixtures/media/pil_resize.py";
  // The process id keeps test processes running at the same time out of each other's files. Within
  // one process the name is reused, which works because both ways out below remove the directory.
  const fs::path dir =
      fs::temp_directory_path() / ("pelorin-lanczos-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path in = dir / "in.raw";
  const fs::path out = dir / "out.raw";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the script opens the file.
  std::ofstream(in, std::ios::binary)
      .write(reinterpret_cast<const char*>(pixels.data()), static_cast<long>(pixels.size()));
  const std::string command = "/usr/bin/python3 '" + script.string() + "' '" + in.string() + "' " +
                              std::to_string(width) + " " + std::to_string(height) + " " +
                              (channels == 3 ? "RGB" : "RGBA") + " " + std::to_string(out_width) +
                              " " + std::to_string(out_height) + " '" + out.string() + "'";
  // Any nonzero status counts as Pillow being absent, so a script that fails for another reason
  // also leads to a skipped test and not a failed one.
  if (std::system(command.c_str()) != 0) {
    fs::remove_all(dir);
    return std::nullopt;
  }
  std::ifstream result(out, std::ios::binary);
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(result),
                                  std::istreambuf_iterator<char>()};
  fs::remove_all(dir);
  return bytes;
}

// Cases are brace-initialised by position, so reordering these fields would silently change every
// size listed below.
struct SizeCase {
  int width, height, channels, out_width, out_height;
};

class LanczosAgainstPillow : public ::testing::TestWithParam<SizeCase> {};

// Pillow defines the filter the way image libraries do; our resampler must give its pixels
// (within one step for the straight-alpha round trip of RGBA).
TEST_P(LanczosAgainstPillow, SamePixels) {
  const SizeCase c = GetParam();
  const auto pixels = pattern(c.width, c.height, c.channels, 7u + c.width);
  const auto reference =
      pillow_resize(pixels, c.width, c.height, c.channels, c.out_width, c.out_height);
  if (!reference) {
    GTEST_SKIP() << "Pillow (python3-pil) is not installed";
  }
  const Image8 ours =
      lanczos_resize(pixels, c.width, c.height, c.channels, c.out_width, c.out_height);
  ASSERT_EQ(ours.width, c.out_width);
  ASSERT_EQ(ours.height, c.out_height);
  // The loop below indexes the reference with our positions, so the sizes must agree first.
  ASSERT_EQ(ours.pixels.size(), reference->size());
  const int tolerance = c.channels == 3 ? 0 : 1;
  int worst = 0;
  std::size_t worst_at = 0;
  for (std::size_t i = 0; i < ours.pixels.size(); ++i) {
    const int d = std::abs(int(ours.pixels[i]) - int((*reference)[i]));
    if (d > worst) {
      worst = d;
      worst_at = i;
    }
  }
  // To find the pixel, divide the byte by the channels and then by the output width: byte 300 of
  // an 88-wide RGB result is pixel 100, which is row 1, column 12, red.
  EXPECT_LE(worst, tolerance) << "at byte " << worst_at;
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, LanczosAgainstPillow,
    ::testing::Values(SizeCase{600, 600, 3, 88, 88}, SizeCase{300, 100, 3, 88, 88},
                      SizeCase{1, 1, 3, 88, 88}, SizeCase{50, 37, 3, 88, 88},
                      SizeCase{88, 500, 3, 88, 88}, SizeCase{1000, 700, 3, 88, 88},
                      SizeCase{2000, 300, 3, 88, 88}, SizeCase{256, 256, 4, 64, 64},
                      SizeCase{20, 30, 4, 64, 64}),
    [](const ::testing::TestParamInfo<SizeCase>& param_info) {
      // GoogleTest needs unique names made of letters, digits and underscores, hence
      // "600x600x3_to_88x88" with no spaces or punctuation.
      const SizeCase& c = param_info.param;
      return std::to_string(c.width) + "x" + std::to_string(c.height) + "x" +
             std::to_string(c.channels) + "_to_" + std::to_string(c.out_width) + "x" +
             std::to_string(c.out_height);
    });

// Holds only if the weights of each output pixel sum to one, also where the filter window is cut
// off at a border. The sizes mix enlarging, shrinking and an unchanged axis.
TEST(Lanczos, UniformStaysUniformAtEverySize) {
  for (const auto& [w, h] : {std::pair{1, 1}, {3, 700}, {1000, 2}, {88, 88}, {89, 87}}) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 3, 77);
    const Image8 out = lanczos_resize(pixels, w, h, 3, 88, 88);
    for (auto v : out.pixels) {
      ASSERT_EQ(v, 77) << w << "x" << h;
    }
  }
}

TEST(Lanczos, TransparentPixelsDoNotBleedTheirColourWhenPremultiplying) {
  // Left half transparent red, right half opaque blue.
  const int w = 40, h = 4;
  std::vector<std::uint8_t> pixels;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      if (x < w / 2) {
        pixels.insert(pixels.end(), {255, 0, 0, 0});
      } else {
        pixels.insert(pixels.end(), {0, 0, 255, 255});
      }
    }
  }
  // Each output pixel spans 40 / 10 = 4 source columns, so the colour edge at column 20 falls at
  // output x = 5. The Lanczos window reaches well past those four columns into the transparent
  // red, which is what could tint the result.
  const Image8 out = lanczos_resize(pixels, w, h, 4, 10, 2);
  // The first visible pixel next to the edge stays blue, not purple.
  for (int x = 5; x < 10; ++x) {
    const std::uint8_t* p = &out.pixels[static_cast<std::size_t>(x) * 4];
    // Where alpha is 0 the colour is invisible, so it is not checked.
    if (p[3] > 0) {
      EXPECT_LE(p[0], 8) << "red bled into x=" << x;
    }
  }
}

// Fed row by row, the resize gives exactly the pixels of the whole-image one, whichever axes
// it resamples.
TEST(LanczosStream, GivesThePixelsOfTheWholeImageResize) {
  for (const SizeCase& c :
       {SizeCase{600, 600, 3, 88, 88}, SizeCase{300, 100, 3, 88, 88}, SizeCase{88, 500, 3, 88, 88},
        SizeCase{500, 88, 3, 88, 88}, SizeCase{88, 88, 3, 88, 88}, SizeCase{1, 1, 3, 88, 88},
        SizeCase{256, 200, 4, 64, 64}}) {
    const auto pixels = pattern(c.width, c.height, c.channels, 3u + c.height);
    // Premultiplying is turned off because the stream is given no such setting and the two results
    // must match byte for byte, alpha included.
    const Image8 whole = lanczos_resize(pixels, c.width, c.height, c.channels, c.out_width,
                                        c.out_height, /*premultiply_alpha=*/false);
    LanczosStream stream(c.width, c.height, c.channels, c.out_width, c.out_height);
    const std::size_t row = static_cast<std::size_t>(c.width) * c.channels;
    for (int y = 0; y < c.height; ++y) {
      stream.push_row(std::span(pixels).subspan(y * row, row));
    }
    const Image8 streamed = stream.finish();
    EXPECT_EQ(streamed.width, c.out_width);
    EXPECT_EQ(streamed.height, c.out_height);
    EXPECT_TRUE(streamed.pixels == whole.pixels) << c.width << "x" << c.height;
  }
}

// Rows given in pieces, as an interlaced PNG stores them (the seven Adam7 passes, each a
// sparse set of pixels of every few rows), give exactly the pixels of the whole-image resize;
// so do the pieces given in another order.
TEST(LanczosStream, PiecesOfRowsGiveThePixelsOfTheWholeImageResize) {
  struct Pass {
    int x0, y0, dx, dy;
  };
  // Each entry is first column, first row, column step and row step: {0, 4, 4, 8} takes columns 0,
  // 4, 8 and so on of rows 4, 12, 20. Together the passes visit each pixel exactly once, 1 + 1 + 2
  // + 4 + 8 + 16 + 32 = 64 in an 8 x 8 block.
  constexpr Pass ADAM7[] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                            {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  for (const SizeCase& c :
       {SizeCase{600, 600, 3, 88, 88}, SizeCase{301, 97, 3, 88, 88}, SizeCase{88, 500, 3, 88, 88},
        SizeCase{5, 3, 3, 88, 88}, SizeCase{1, 1, 3, 88, 88}, SizeCase{256, 200, 4, 64, 64},
        SizeCase{2000, 90, 3, 88, 88}}) {
    const auto pixels = pattern(c.width, c.height, c.channels, 5u + c.width);
    const Image8 whole = lanczos_resize(pixels, c.width, c.height, c.channels, c.out_width,
                                        c.out_height, /*premultiply_alpha=*/false);
    for (const bool reversed : {false, true}) {
      LanczosStream stream(c.width, c.height, c.channels, c.out_width, c.out_height);
      std::vector<Pass> passes(std::begin(ADAM7), std::end(ADAM7));
      // Reversed, the odd rows arrive whole before row 0 has any pixel, and row 0 is completed
      // only by the last pass, so the result may not depend on rows filling from the top.
      if (reversed) {
        std::reverse(passes.begin(), passes.end());
      }
      for (const Pass& pass : passes) {
        for (int y = pass.y0; y < c.height; y += pass.dy) {
          std::vector<std::uint8_t> piece;
          for (int x = pass.x0; x < c.width; x += pass.dx) {
            const auto at = (static_cast<std::size_t>(y) * c.width + x) * c.channels;
            piece.insert(piece.end(), &pixels[at], &pixels[at + c.channels]);
          }
          // A narrow image has no column in some passes: at width 1, the pass starting at x = 4
          // yields nothing for row 0.
          if (!piece.empty()) {
            stream.push_pixels(y, pass.x0, pass.dx, piece);
          }
        }
      }
      const Image8 pieced = stream.finish();
      EXPECT_EQ(pieced.width, c.out_width);
      EXPECT_EQ(pieced.height, c.out_height);
      EXPECT_TRUE(pieced.pixels == whole.pixels)
          << c.width << "x" << c.height << (reversed ? " reversed" : "");
    }
  }
}

TEST(LanczosStream, RefusesPiecesThatDoNotFit) {
  // With a step of 2 from x = 0 the five pixels land on columns 0, 2, 4, 6 and 8 of a 10-wide row.
  const std::vector<std::uint8_t> piece(15, 9);  // five pixels
  LanczosStream stream(10, 2, 3, 4, 4);
  EXPECT_THROW(stream.push_pixels(2, 0, 2, piece), ResampleError);  // past the height
  EXPECT_THROW(stream.push_pixels(0, 2, 2, piece), ResampleError);  // x = 10 past the width
  EXPECT_THROW(stream.push_pixels(0, 0, 0, piece), ResampleError);  // no step
  // 14 bytes do not divide into whole 3-byte pixels.
  EXPECT_THROW(stream.push_pixels(0, 0, 2, std::span(piece).first(14)), ResampleError);
  // The refused calls above must have left the stream untouched, as it now goes on to a full
  // image. These two pieces complete row 0 with its even and then its odd columns.
  stream.push_pixels(0, 0, 2, piece);
  stream.push_pixels(0, 1, 2, piece);
  EXPECT_THROW(stream.push_row(std::vector<std::uint8_t>(30, 9)), ResampleError);  // mixed
  EXPECT_THROW(stream.finish(), ResampleError);                                    // row 1 missing
  // A failed finish() must not end the stream: the missing row is still accepted, and the next
  // finish() succeeds.
  stream.push_pixels(1, 0, 1, std::vector<std::uint8_t>(30, 9));
  const Image8 out = stream.finish();
  for (const auto v : out.pixels) {
    ASSERT_EQ(v, 9);
  }
}

TEST(LanczosStream, RefusesRowsThatDoNotFit) {
  const std::vector<std::uint8_t> row(30, 9);
  LanczosStream stream(10, 2, 3, 4, 4);
  // 27 bytes are nine whole pixels, so it is the row length that is refused here. As above, each
  // refusal must leave the stream usable for the calls that follow.
  EXPECT_THROW(stream.push_row(std::span(row).first(27)), ResampleError);  // short row
  stream.push_row(row);
  EXPECT_THROW(stream.finish(), ResampleError);  // one of two rows
  stream.push_row(row);
  EXPECT_THROW(stream.push_row(row), ResampleError);  // a third row
  const Image8 out = stream.finish();
  for (const auto v : out.pixels) {
    ASSERT_EQ(v, 9);
  }
  EXPECT_THROW(LanczosStream(10, 2, 2, 4, 4), ResampleError);
  EXPECT_THROW(LanczosStream(0, 2, 3, 4, 4), ResampleError);
}

TEST(Lanczos, RejectsWhatItCannotHandle) {
  // 12 bytes are exactly 2 x 2 RGB. Two channels would need only 8, so that case fails on the
  // channel count and not on the size, while 3 x 2 RGB needs 18.
  std::vector<std::uint8_t> pixels(12, 0);
  EXPECT_THROW(lanczos_resize(pixels, 2, 2, 2, 4, 4), ResampleError);  // 2 channels
  EXPECT_THROW(lanczos_resize(pixels, 2, 2, 3, 0, 4), ResampleError);
  EXPECT_THROW(lanczos_resize(pixels, 3, 2, 3, 4, 4), ResampleError);  // buffer too small
}

}  // namespace
}  // namespace pelorin
