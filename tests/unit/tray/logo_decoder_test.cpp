/*
 * Decodes icon files and hand-built bytes and checks the size, colours and transparency that come
 * out. Icons with PNG pictures and icons with bitmap pictures are both covered, and one tiny
 * palette icon is put together byte by byte so that each expected pixel can be traced to its bit.
 * Input that cannot be decoded must end in ImageError.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "tray_app/logo_decoder.h"
#include "unit/tray/tray_test_support.h"

namespace pelorin {
namespace {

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
  // With no wanted size the largest picture in the icon is taken.
  const RgbaImage largest = decode_ico_bytes(bytes);
  EXPECT_EQ(largest.width, 256);
  EXPECT_EQ(largest.at(0, 0).a, 0);  // transparent corner kept
}

TEST(LogoDecoderTest, IcoWithDibPictureUsesItsAlpha) {
  const RgbaImage image = load_logo_file(test::fixture("bmp_logo.ico"));
  ASSERT_EQ(image.width, 48);
  ASSERT_EQ(image.height, 48);
  EXPECT_EQ(image.at(0, 0).a, 0);
  const Rgba centre = image.at(24, 22);  // the white pupil of the mark, rows not upside down
  EXPECT_GT(centre.r, 200);
  EXPECT_GT(centre.a, 200);
  const Rgba fill = image.at(8, 40);  // dark blue plate
  EXPECT_EQ(fill, (Rgba{18, 38, 58, 255}));
}

TEST(LogoDecoderTest, BrokenInputsThrowImageError) {
  const std::string good = read_file(test::fixture("bmp_logo.ico"));
  // The last string needs its explicit length: it begins with a zero byte, where a plain literal
  // would end and become the empty string already listed.
  for (const std::string& bytes :
       {std::string(), std::string("not an image"), read_file(test::fixture("damaged.ico")),
        good.substr(0, 40), good.substr(0, good.size() / 2), std::string("\0\0\1\0\0\0", 6)}) {
    EXPECT_THROW(decode_ico_bytes(bytes), ImageError);
  }
  EXPECT_THROW(decode_image_bytes("\x89PNG\r\n\x1a\n broken"), ImageError);
  EXPECT_THROW(load_logo_file(test::fixture("missing.png")), ImageError);
}

TEST(LogoDecoderTest, PalettedDibWithMaskDecodes) {
  // 2 x 2, 1 bit per pixel: palette black/white, rows stored bottom-up, mask hides one pixel
  std::string dib;
  // Appends the low n bytes of v, lowest byte first, so put(40, 4) gives 28 00 00 00 in hex.
  auto put = [&dib](std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i)
      dib += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  put(40, 4);
  put(2, 4);
  // The height in an icon's bitmap counts colour rows and mask rows together, so 4 stands for a
  // picture of 2 rows.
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
  // Each row is padded to 4 bytes and its leftmost pixel is the top bit of the first byte. 0x40
  // has bits 0,1, which the palette turns into black at (0, 1) and white at (1, 1).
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
  // The picture starts after the 6-byte header and one 16-byte directory entry: 6 + 16 = 22.
  put_ico(22, 4);
  ico += dib;
  const RgbaImage image = decode_ico_bytes(ico);
  ASSERT_EQ(image.width, 2);
  EXPECT_EQ(image.at(0, 0), (Rgba{255, 255, 255, 255}));
  // The mask hides this pixel, so its colour is left open.
  EXPECT_EQ(image.at(1, 0).a, 0);
  EXPECT_EQ(image.at(0, 1), (Rgba{0, 0, 0, 255}));
  EXPECT_EQ(image.at(1, 1), (Rgba{255, 255, 255, 255}));
}

}  // namespace
}  // namespace pelorin
