#include "listener/media/cover_encoder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/png_writer.h"

namespace pelorin {
namespace {

constexpr std::size_t RAW_BYTES = std::size_t{88} * 88 * 2;
// Base64 writes 4 characters per group of 3 bytes and pads the last group: 15488 bytes are 5162
// full groups plus 2 bytes, so 5163 x 4 = 20652.
constexpr std::size_t TEXT_CHARS = 20652;

std::vector<std::uint8_t> fixture(const std::string& name) {
  // Without the variable the path is relative to the working directory, which must then be the
  // source root.
  const char* root = std::getenv("PELORIN_SOURCE_DIR");
  const std::string path = std::string(root ? root : ".") + "/tests/fixtures/media/" + name;
  std::ifstream in(path, std::ios::binary);
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value. A missing file is therefore recorded as a failure and the caller goes on with an
  // empty vector.
  EXPECT_TRUE(in.good()) << path;
  // istreambuf_iterator copies raw bytes; the formatted istream_iterator would skip those that
  // look like white space.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Image8 uniform(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  Image8 image{width, height, 3, {}};
  for (int i = 0; i < width * height; ++i) {
    image.pixels.insert(image.pixels.end(), {r, g, b});
  }
  return image;
}

// Reads the 16-bit word of one pixel, low byte first, from rows of 88 words. The casts to uint8_t
// come before widening because char may be signed: a raw 0xEF would otherwise become negative and
// fill the upper byte with ones.
std::uint16_t word_at(const std::string& raw, int x, int y) {
  const std::size_t at = (static_cast<std::size_t>(y) * 88 + x) * 2;
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(raw[at]) |
                                    (static_cast<std::uint8_t>(raw[at + 1]) << 8));
}

// Collects 6 bits per character and emits a byte as soon as 8 are there. "Zg==" gives 12 bits,
// hence one byte 'f', and the 4 bits left over are dropped.
std::vector<std::uint8_t> base64_decode(const std::string& text) {
  std::vector<std::uint8_t> out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') {
      break;
    }
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto v = alphabet.find(c);
    EXPECT_NE(v, std::string::npos) << "bad base64 character " << c;
    // Bits already emitted stay in the upper part and finally shift out of the word; at most 12
    // low bits are still needed, so 32 are plenty.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> count));
    }
  }
  return out;
}

// Indexed [y & 3][x & 3], row first, so the 4 x 4 tile repeats over the cover from its top left
// corner.
constexpr int BAYER[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};

// The worked values: a uniform input gives a fixed word wherever the Bayer value says so.
struct WorkedCase {
  std::uint8_t r, g, b;
  std::uint16_t below_eight;  // where the matrix value is below 8
  std::uint16_t eight_up;     // where it is 8 or more
};

TEST(CoverEncoder, WorkedValuesOfUniformImages) {
  // Grey 128 lies between two steps in all channels: 0x7BEF is (15, 31, 15) and 0x8410 is (16, 32,
  // 16). Grey 100 moves in green alone, from (12, 24, 12) to (12, 25, 12). White and black must
  // not move at all, whatever the matrix says.
  const WorkedCase cases[] = {
      {255, 255, 255, 0xFFFF, 0xFFFF},
      {0, 0, 0, 0x0000, 0x0000},
      {128, 128, 128, 0x7BEF, 0x8410},
      {100, 100, 100, 0x630C, 0x632C},
  };
  for (const auto& c : cases) {
    const std::string raw = rgb565_cover(uniform(88, 88, c.r, c.g, c.b));
    ASSERT_EQ(raw.size(), RAW_BYTES);
    for (int y = 0; y < 88; ++y) {
      for (int x = 0; x < 88; ++x) {
        const std::uint16_t want = BAYER[y & 3][x & 3] < 8 ? c.below_eight : c.eight_up;
        ASSERT_EQ(word_at(raw, x, y), want) << int(c.r) << " at " << x << "," << y;
      }
    }
  }
}

TEST(CoverEncoder, GreyHalfIsACheckerboardAndBytesAreLittleEndian) {
  const std::string raw = rgb565_cover(uniform(88, 88, 128, 128, 128));
  EXPECT_EQ(static_cast<std::uint8_t>(raw[0]), 0xEF);  // (0,0): matrix 0
  EXPECT_EQ(static_cast<std::uint8_t>(raw[1]), 0x7B);
  EXPECT_EQ(static_cast<std::uint8_t>(raw[2]), 0x10);  // (1,0): matrix 8
  EXPECT_EQ(static_cast<std::uint8_t>(raw[3]), 0x84);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      // The matrix holds 8 or more exactly where x + y is odd, which makes the two words alternate
      // like a chessboard.
      EXPECT_EQ(word_at(raw, x, y), (x + y) % 2 ? 0x8410 : 0x7BEF) << x << "," << y;
    }
  }
}

TEST(CoverEncoder, DarkRedReachesOneOnlyWhereTheHalfBiasIsTwoOrThree) {
  const std::string raw = rgb565_cover(uniform(88, 88, 6, 0, 0));
  for (int y = 0; y < 88; ++y) {
    for (int x = 0; x < 88; ++x) {
      // The lit cells hold 12, 14, 15 and 13, the four highest matrix values. 0x0800 is red step 1
      // with green and blue at zero.
      const bool lit = (y & 1) == 1 && (x & 1) == 0;  // y&3 in {1,3}, x&3 in {0,2}
      ASSERT_EQ(word_at(raw, x, y), lit ? 0x0800 : 0x0000) << x << "," << y;
    }
  }
}

TEST(CoverEncoder, Base64OfKnownVectors) {
  // The lengths cover all three remainders modulo 3, hence two, one and no padding characters. The
  // last case needs its explicit length, since a string built from the literal alone would end at
  // the zero byte.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(
        base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size())),
        text);
  }
}

// Every accepted source gives exactly 20652 characters that decode to the raw cover.
TEST(CoverEncoder, EncodedImagesOfEveryKindHaveTheBoardsSize) {
  for (const char* name :
       {"one_pixel.png", "three_bands_300x100.png", "transparent_white.png", "grey_100.png",
        "palette_black.png", "gradient_120.jpg", "white_4000.png"}) {
    const auto bytes = fixture(name);
    const std::string text = encode_cover(bytes);
    ASSERT_EQ(text.size(), TEXT_CHARS) << name;
    // Two bytes remain after the full groups, so there must be exactly one padding character.
    EXPECT_EQ(text.back(), '=') << name;
    EXPECT_NE(text[text.size() - 2], '=') << name;
    const auto raw = base64_decode(text);
    ASSERT_EQ(raw.size(), RAW_BYTES) << name;
    EXPECT_EQ(std::string(raw.begin(), raw.end()), rgb565_cover(decode_rgb(bytes))) << name;
  }
}

// An interlaced PNG is filtered as it is stored, pass by pass, and never assembled: its cover is
// exactly that of the same pixels stored plainly, from bytes in memory and from a source.
TEST(CoverEncoder, InterlacedPngGivesTheCoverOfThePlainOne) {
  for (const auto& [width, height] :
       {std::pair{1, 1}, {7, 5}, {300, 200}, {1000, 700}, {90, 1200}}) {
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
    std::uint32_t state = 99;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        state = state * 1664525u + 1013904223u;
        const auto at = (static_cast<std::size_t>(y) * width + x) * 3;
        const int edge = (x / 13 + y / 11) % 2 == 0 ? 0 : 120;
        rgb[at] = static_cast<std::uint8_t>((x * 255 / width + edge) % 256);
        rgb[at + 1] = static_cast<std::uint8_t>(y * 255 / height);
        rgb[at + 2] = static_cast<std::uint8_t>(state >> 24);
      }
    }
    const std::string name = std::to_string(width) + "x" + std::to_string(height);
    const std::string plain = raw_cover(test::write_png(rgb, width, height, false));
    const auto interlaced = test::write_png(rgb, width, height, true);
    EXPECT_EQ(raw_cover(interlaced), plain) << name;
    platform::MemoryImageSource source(interlaced);
    EXPECT_EQ(raw_cover(source), plain) << name;
  }
}

TEST(CoverEncoder, DecodingDropsAlphaAndExpandsGreyAndPalettes) {
  struct Case {
    const char* name;
    int width, height;
    std::uint8_t r, g, b;
  };
  const Case cases[] = {
      {"transparent_white.png", 40, 40, 255, 255, 255},  // alpha 0 everywhere: colour kept
      {"grey_100.png", 20, 20, 100, 100, 100},
      {"palette_black.png", 16, 16, 0, 0, 0},
      {"one_pixel.png", 1, 1, 128, 128, 128},
  };
  for (const auto& c : cases) {
    const Image8 image = decode_rgb(fixture(c.name));
    EXPECT_EQ(image.width, c.width) << c.name;
    EXPECT_EQ(image.height, c.height) << c.name;
    ASSERT_EQ(image.channels, 3) << c.name;
    for (std::size_t i = 0; i < image.pixels.size(); i += 3) {
      ASSERT_EQ(image.pixels[i], c.r) << c.name;
      ASSERT_EQ(image.pixels[i + 1], c.g) << c.name;
      ASSERT_EQ(image.pixels[i + 2], c.b) << c.name;
    }
  }
  // The transparent white source therefore encodes as white.
  const std::string raw = rgb565_cover(decode_rgb(fixture("transparent_white.png")));
  EXPECT_EQ(word_at(raw, 0, 0), 0xFFFF);
  EXPECT_EQ(word_at(raw, 87, 87), 0xFFFF);
}

TEST(CoverEncoder, CmykJpegBecomesTheColourItPrints) {
  // Pillow reads this Adobe CMYK file (0% cyan, 100% magenta and yellow, 25% black) as
  // (191, 0, 0).
  const Image8 image = decode_rgb(fixture("cmyk_dark_red.jpg"));
  ASSERT_EQ(image.channels, 3);
  const std::uint8_t* p = &image.pixels[std::size_t{8 * 16 + 8} * 3];
  EXPECT_NEAR(p[0], 191, 3);
  EXPECT_NEAR(p[1], 0, 3);
  EXPECT_NEAR(p[2], 0, 3);
}

TEST(CoverEncoder, OnePixelBecomesAUniformCoverApartFromTheDither) {
  const std::string raw = rgb565_cover(decode_rgb(fixture("one_pixel.png")));
  for (int y = 0; y < 88; ++y) {
    for (int x = 0; x < 88; ++x) {
      ASSERT_EQ(word_at(raw, x, y), BAYER[y & 3][x & 3] < 8 ? 0x7BEF : 0x8410);
    }
  }
}

TEST(CoverEncoder, WideSourceIsStretchedNotCropped) {
  // Red, green and blue thirds across 300 px: all three must still be there, side by side.
  const std::string raw = rgb565_cover(decode_rgb(fixture("three_bands_300x100.png")));
  // One cover column spans about 3.4 source pixels, so columns 5, 44 and 82 fall near source x 17,
  // 150 and 280, well inside the three bands. A crop to the middle square would show green at all
  // three.
  const std::uint16_t left = word_at(raw, 5, 40);
  const std::uint16_t middle = word_at(raw, 44, 40);
  const std::uint16_t right = word_at(raw, 82, 40);
  EXPECT_EQ(left, 0xF800);
  EXPECT_EQ(middle, 0x07E0);
  EXPECT_EQ(right, 0x001F);
  // Fitting the source in with its proportions kept would leave bars above and below; a full red
  // column rules that out.
  for (int y = 0; y < 88; ++y) {
    EXPECT_EQ(word_at(raw, 5, y), 0xF800) << "row " << y << " lost the top or bottom";
  }
}

// A JPEG whose Huffman table claims 16 x 255 codes where at most 256 fit; decoders that trust
// the counts write past their tables.
std::vector<std::uint8_t> huffman_table_overflow() {
  // Sized once and filled: GCC 12 at -O2 misreads inserts after a braced start as overflows.
  const std::vector<std::uint8_t> head = {0xFF, 0xD8, 0xFF, 0xC4, 0x10, 0x13, 0x00};
  constexpr std::size_t COUNTS = 16;
  constexpr std::size_t SYMBOLS = 4096;
  std::vector<std::uint8_t> bytes(head.size() + COUNTS + SYMBOLS + 2, 0x01);
  std::copy(head.begin(), head.end(), bytes.begin());
  std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(head.size()), COUNTS, 0xFF);
  bytes[bytes.size() - 2] = 0xFF;
  bytes[bytes.size() - 1] = 0xD9;
  return bytes;
}

TEST(CoverEncoder, BytesThatAreNoImageFail) {
  const std::vector<std::vector<std::uint8_t>> bad = {
      {},
      fixture("not_an_image.txt"),
      fixture("truncated.jpg"),
      {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'},  // a PNG signature and nothing else
      huffman_table_overflow(),
  };
  for (const auto& bytes : bad) {
    EXPECT_THROW(encode_cover(bytes), CoverDecodeError) << bytes.size() << " bytes";
  }
}

// The bitwise CRC-32 that PNG chunks carry, lowest bit first, with the register inverted at start
// and end.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) {
      // 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
      // applied without a branch.
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
  }
  return ~crc;
}

// Overwrites four bytes in place, highest first as PNG stores its integers. The vector must
// already reach to at + 4.
void put_be32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    bytes[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
  }
}

TEST(CoverEncoder, AbsurdDimensionsAreRefusedBeforeDecoding) {
  // A valid PNG header (with a correct checksum) claiming 12000 x 12000 pixels, 432 MB of RGB.
  auto bytes = fixture("one_pixel.png");
  // 8 signature bytes, 4 of length, 4 of type, 13 of header data and 4 of checksum make 33, so the
  // writes below stay inside the buffer.
  ASSERT_GT(bytes.size(), 33u);
  put_be32(bytes, 16, 12000);
  put_be32(bytes, 20, 12000);
  // Must come after both sizes are written, since the checksum covers them. With a stale one the
  // file could be refused for that reason instead.
  put_be32(bytes, 29, crc32(bytes.data() + 12, 17));  // over "IHDR" and its 13 bytes
  try {
    encode_cover(bytes);
    FAIL() << "accepted a 12000 x 12000 image";
  } catch (const CoverDecodeError& exc) {
    // The exact text shows that the size was the reason for the refusal, not the pixel data, which
    // is far too short for such an image.
    EXPECT_EQ(std::string(exc.what()), "image too large: 12000x12000");
  }
}

namespace fs = std::filesystem;

struct JpegSource {
  int width, height;
  const char* mode;  // "RGB" or "L"
  int subsampling;   // 0 for 4:4:4, 2 for 4:2:0
  bool progressive;
};

// A photo-like JPEG made by Pillow and Pillow's own cover of it, from the full-size decode; absent
// when Pillow is not installed.
struct PillowCover {
  std::vector<std::uint8_t> jpeg;
  std::string raw;
};

std::optional<PillowCover> pillow_cover(const JpegSource& c) {
  const char* root = std::getenv("PELORIN_SOURCE_DIR");
  const fs::path script = fs::path(root ? root : ".") / "tests/fixtures/media/pil_cover.py";
  const fs::path dir = fs::temp_directory_path() / ("pelorin-cover-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path jpeg = dir / "source.jpg";
  const fs::path raw = dir / "cover.raw";
  const std::string command = "/usr/bin/python3 '" + script.string() + "' '" + jpeg.string() +
                              "' " + std::to_string(c.width) + " " + std::to_string(c.height) +
                              " " + c.mode + " " + std::to_string(c.subsampling) + " " +
                              (c.progressive ? "1" : "0") + " '" + raw.string() + "'";
  std::optional<PillowCover> out;
  if (std::system(command.c_str()) == 0) {
    std::ifstream j(jpeg, std::ios::binary);
    std::ifstream r(raw, std::ios::binary);
    out = PillowCover{{std::istreambuf_iterator<char>(j), std::istreambuf_iterator<char>()},
                      {std::istreambuf_iterator<char>(r), std::istreambuf_iterator<char>()}};
  }
  fs::remove_all(dir);
  return out;
}

// A large JPEG is decoded at reduced scale before the resize; each 5- and 6-bit channel of the
// result stays within one step of Pillow's cover from the full-size decode.
TEST(CoverEncoder, LargeJpegsStayWithinOne565StepOfPillow) {
  const JpegSource cases[] = {
      {528, 528, "RGB", 2, false},    // 1/2, both sides exactly 3 x 88 then
      {1056, 1056, "RGB", 2, false},  // 1/4, exactly 3 x 88
      {2112, 2112, "RGB", 2, false},  // 1/8, exactly 3 x 88
      {2112, 2112, "RGB", 0, false},  // the same without chroma subsampling
      {2100, 2100, "RGB", 2, false},  // 1/4: 1/8 would give 263
      {4000, 4000, "RGB", 2, false},  // 1/8
      {3000, 700, "RGB", 2, false},   // 1/2: the short side decides
      {1500, 1500, "L", 0, false},    // grey, 1/4
      {1500, 1500, "RGB", 2, true},   // progressive, 1/4
      {520, 520, "RGB", 2, false},    // full size: 1/2 would give 260
  };
  for (const auto& c : cases) {
    const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height) + " " +
                             c.mode + " 4:" + (c.subsampling == 0 ? "4:4" : "2:0") +
                             (c.progressive ? " progressive" : "");
    const auto reference = pillow_cover(c);
    if (!reference) {
      GTEST_SKIP() << "Pillow (python3-pil, python3-numpy) is not installed";
    }
    ASSERT_EQ(reference->raw.size(), RAW_BYTES) << name;
    const std::string ours = raw_cover(reference->jpeg);
    ASSERT_EQ(ours.size(), RAW_BYTES) << name;
    int worst = 0;
    for (int y = 0; y < 88; ++y) {
      for (int x = 0; x < 88; ++x) {
        const std::uint16_t a = word_at(ours, x, y);
        const std::uint16_t b = word_at(reference->raw, x, y);
        worst =
            std::max({worst, std::abs((a >> 11) - (b >> 11)),
                      std::abs(((a >> 5) & 63) - ((b >> 5) & 63)), std::abs((a & 31) - (b & 31))});
      }
    }
    EXPECT_LE(worst, 1) << name << ": a channel is off by " << worst << " steps";
  }
}

// A progressive JPEG holds its whole transform while it decodes; past the decoder's budget it is
// refused instead of making the process grow by that much.
TEST(CoverEncoder, ProgressiveJpegPastTheMemoryBudgetIsRefused) {
  const auto reference = pillow_cover({2100, 2100, "RGB", 0, true});  // 26 MB of transform
  if (!reference) {
    GTEST_SKIP() << "Pillow (python3-pil, python3-numpy) is not installed";
  }
  try {
    encode_cover(reference->jpeg);
    FAIL() << "decoded a progressive 2100 x 2100 4:4:4 JPEG";
  } catch (const CoverDecodeError& exc) {
    EXPECT_NE(std::string(exc.what()).find("progressive"), std::string::npos) << exc.what();
  }
}

}  // namespace
}  // namespace pelorin
