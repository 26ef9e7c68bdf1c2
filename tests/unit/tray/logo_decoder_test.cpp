/*
 * Exercises the logo decoder on icon files from disk and on small icons built byte by byte in
 * memory. The disk cases go through read_file or load_logo_file, while the built ones write
 * little-endian fields into a string and hand it to decode_ico_bytes. Building the bytes by hand
 * fixes the depth, colour, mask and order of the pictures, so the expected pixels follow from
 * numbers in the test itself. Pixels are looked up by column, then row, counted from the top left.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tray_app/logo_decoder.h"
#include "unit/tray/tray_test_support.h"

namespace pelorin {
namespace {

// A file that cannot be opened gives an empty string, since no characters are copied.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

TEST(LogoDecoderTest, IcoWithPngPicturesPrefersTheWantedSize) {
  const std::string bytes = read_file(test::source_dir() / "resources/app_icon.ico");
  const RgbaImage exact = decode_ico_bytes(bytes, 64);
  EXPECT_EQ(exact.width, 64);
  EXPECT_EQ(exact.height, 64);
  const RgbaImage largest = decode_ico_bytes(bytes);
  EXPECT_EQ(largest.width, 256);
  EXPECT_EQ(largest.at(0, 0).a, 0);  // transparent corner kept
}

TEST(LogoDecoderTest, IcoWithDibPictureUsesItsAlpha) {
  const RgbaImage image = load_logo_file(test::fixture("bmp_logo.ico"));
  ASSERT_EQ(image.width, 48);
  ASSERT_EQ(image.height, 48);
  EXPECT_EQ(image.at(0, 0).a, 0);
  // In a picture 48 rows high, row 22 would come out as row 25 if the bottom-up rows were not
  // turned over.
  const Rgba centre = image.at(24, 22);  // the white pupil of the mark, rows not upside down
  EXPECT_GT(centre.r, 200);
  EXPECT_GT(centre.a, 200);
  const Rgba fill = image.at(8, 40);  // dark blue plate
  EXPECT_EQ(fill, (Rgba{18, 38, 58, 255}));
}

TEST(LogoDecoderTest, BrokenInputsThrowImageError) {
  const std::string good = read_file(test::fixture("bmp_logo.ico"));
  // The 40 bytes hold the 6-byte header, one 16-byte entry and 18 bytes more. The last string
  // passes its length because it starts with a zero byte, which would otherwise end it at once;
  // its picture count is 0.
  for (const std::string& bytes :
       {std::string(), std::string("not an image"), read_file(test::fixture("damaged.ico")),
        good.substr(0, 40), good.substr(0, good.size() / 2), std::string("\0\0\1\0\0\0", 6)}) {
    EXPECT_THROW(decode_ico_bytes(bytes), ImageError);
  }
  // The PNG signature is whole here, but no valid chunk follows it.
  EXPECT_THROW(decode_image_bytes("\x89PNG\r\n\x1a\n broken"), ImageError);
  EXPECT_THROW(load_logo_file(test::fixture("missing.png")), ImageError);
}

// An ICO file of 2 x 2 bitmaps, each {bits per pixel, the colour of every pixel}, with an
// opaque mask.
std::string icon_of_bitmaps(const std::vector<std::pair<int, Rgba>>& pictures) {
  // Appends the low n bytes of v, lowest first: 40 in 4 bytes becomes 28 00 00 00.
  auto put = [](std::string& out, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i)
      out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  std::vector<std::string> dibs;
  for (const auto& [bits, colour] : pictures) {
    std::string dib;
    // Header size, width and height. The height of 4 is twice the real 2, because in an icon it
    // counts the colour rows and the mask rows together.
    for (const std::uint32_t v : {40u, 2u, 4u}) {
      put(dib, v, 4);
    }
    put(dib, 1, 2);
    put(dib, static_cast<std::uint32_t>(bits), 2);
    // These 24 zero bytes fill the header up to the 40 it declares: 12 + 2 + 2 + 24.
    for (int i = 0; i < 6; ++i) {
      put(dib, 0, 4);
    }
    // Red 200, 20, 30 becomes 0xC8141E, which put writes as 1E 14 C8, so blue comes first.
    const std::uint32_t bgr =
        (std::uint32_t{colour.r} << 16) | (std::uint32_t{colour.g} << 8) | colour.b;
    // Rows are padded to 4 bytes, so the 1-bit picture takes 40 + 8 + 8 + 8 = 64 bytes, as many as
    // the 32-bit one with 40 + 16 + 8.
    if (bits == 1) {
      put(dib, bgr, 4);  // palette: index 0 is the colour
      put(dib, 0, 4);
      put(dib, 0, 4);  // both rows: index 0
      put(dib, 0, 4);
    } else {
      for (int i = 0; i < 4; ++i) {
        put(dib, bgr | 0xFF000000u, 4);  // 32 bits: B, G, R, A
      }
    }
    put(dib, 0, 4);  // mask: every pixel opaque
    put(dib, 0, 4);
    dibs.push_back(dib);
  }
  const auto entries = static_cast<std::uint32_t>(pictures.size());
  std::string ico;
  put(ico, 0, 2);
  put(ico, 1, 2);
  put(ico, entries, 2);
  // Picture data starts after the header and one 16-byte entry per picture: with two pictures at 6
  // + 32 = 38, and the second at 38 + 64 = 102.
  std::uint32_t offset = 6 + 16 * entries;
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    put(ico, 2, 1);
    put(ico, 2, 1);
    put(ico, 0, 2);
    put(ico, 1, 2);
    put(ico, static_cast<std::uint32_t>(pictures[i].first), 2);
    put(ico, static_cast<std::uint32_t>(dibs[i].size()), 4);
    put(ico, offset, 4);
    offset += static_cast<std::uint32_t>(dibs[i].size());
  }
  for (const std::string& dib : dibs) {
    ico += dib;
  }
  return ico;
}

TEST(LogoDecoderTest, DeeperPictureWinsAmongEqualSizes) {
  const Rgba grey{90, 90, 90, 255};
  const Rgba red{200, 20, 30, 255};
  // Both orders are tried, so a decoder that simply took the first or the last picture would fail.
  for (const bool deeper_first : {false, true}) {
    std::vector<std::pair<int, Rgba>> pictures = {{1, grey}, {32, red}};
    if (deeper_first) {
      std::swap(pictures[0], pictures[1]);
    }
    const RgbaImage image = decode_ico_bytes(icon_of_bitmaps(pictures));
    ASSERT_EQ(image.width, 2) << deeper_first;
    EXPECT_EQ(image.at(0, 0), red) << deeper_first;
    EXPECT_EQ(image.at(1, 1), red) << deeper_first;
  }
  // The only picture of the wanted side wins over a deeper one.
  const RgbaImage grey_image = decode_ico_bytes(icon_of_bitmaps({{1, grey}}), 2);
  EXPECT_EQ(grey_image.at(1, 0), grey);
}

TEST(LogoDecoderTest, PalettedDibWithMaskDecodes) {
  // 2 x 2, 1 bit per pixel: palette black/white, rows stored bottom-up, mask hides one pixel
  std::string dib;
  auto put = [&dib](std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i)
      dib += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  put(40, 4);
  put(2, 4);
  put(4, 4);
  put(1, 2);
  put(1, 2);
  put(0, 4);
  put(0, 4);
  put(0, 4);
  put(0, 4);
  put(0, 4);
  put(0, 4);
  put(0x000000, 4);
  put(0xFFFFFF, 4);  // palette
  // 0x40 has 01 in its top two bits, so the left pixel takes palette entry 0, black, and the right
  // one entry 1, white. Stored first, this row is row 1 of the result.
  put(0x40, 4);      // bottom row: white, black
  put(0x80, 4);      // top row: white, black -> bits 1,0
  put(0x00, 4);      // mask bottom row: both opaque
  put(0x40, 4);      // mask top row: second pixel transparent
  std::string ico;
  auto put_ico = [&ico](std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i)
      ico += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  put_ico(0, 2);
  put_ico(1, 2);
  put_ico(1, 2);
  put_ico(2, 1);
  put_ico(2, 1);
  put_ico(2, 1);
  put_ico(0, 1);
  put_ico(1, 2);
  put_ico(1, 2);
  put_ico(static_cast<std::uint32_t>(dib.size()), 4);
  // The bitmap follows the 6-byte header and the single 16-byte entry, hence offset 22.
  put_ico(22, 4);
  ico += dib;
  const RgbaImage image = decode_ico_bytes(ico);
  ASSERT_EQ(image.width, 2);
  EXPECT_EQ(image.at(0, 0), (Rgba{255, 255, 255, 255}));
  EXPECT_EQ(image.at(1, 0).a, 0);
  EXPECT_EQ(image.at(0, 1), (Rgba{0, 0, 0, 255}));
  EXPECT_EQ(image.at(1, 1), (Rgba{255, 255, 255, 255}));
}

}  // namespace
}  // namespace pelorin
