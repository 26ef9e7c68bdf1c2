/*
 * Checks composed tray icons pixel by pixel, and the choice of the directory their resources come
 * from. The icon tests pass create_tray_icon_image a directory, and the files placed there decide
 * what is drawn: an empty directory brings out the built-in badge, while a readable logo replaces
 * it. A dot coloured by the connection state is then expected around (51, 51) in either case.
 * Expected pixels are literal colours or are read from the same logo through load_logo_file, at
 * points away from the dot.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>

#include "tray_app/base_dir.h"
#include "tray_app/image_resize.h"
#include "tray_app/logo_decoder.h"
#include "tray_app/status_icon.h"
#include "unit/tray/tray_test_support.h"

namespace pelorin {
namespace {

using test::fixture;
using test::TempDir;

// Probes by shrinking a blank 4x4 image to 2x2 and takes an ImageError as a sign that resizing is
// unavailable. Any other exception passes through and fails the calling test.
bool resampler_linked() {
  try {
    resize_lanczos(RgbaImage(4, 4), 2, 2);
    return true;
  } catch (const ImageError&) {
    return false;
  }
}

struct DotCase {
  ConnectionState state;
  Rgba fill;
  Rgba outline;
};

// GoogleTest finds this by argument-dependent lookup, so a failing case is reported by its state
// text instead of a dump of raw bytes.
void PrintTo(const DotCase& c, std::ostream* os) {
  *os << state_text(c.state);
}

class DotColourTest : public ::testing::TestWithParam<DotCase> {};

TEST_P(DotColourTest, CentreIsFillAndRimIsOutline) {
  TempDir empty;
  const RgbaImage image = create_tray_icon_image(GetParam().state, "COM5", empty.path());
  // The size is asserted, not just expected, because the reads up to (51, 51) below rely on it.
  ASSERT_EQ(image.width, 64);
  ASSERT_EQ(image.height, 64);
  EXPECT_EQ(image.at(51, 51), GetParam().fill);
  EXPECT_EQ(image.at(51, 43), GetParam().outline);  // top rim, inside the 2 px outline
  EXPECT_EQ(image.at(43, 51), GetParam().outline);  // left rim
}

INSTANTIATE_TEST_SUITE_P(
    States, DotColourTest,
    ::testing::Values(DotCase{ConnectionState::connected, {0, 230, 75, 255}, {0, 80, 25, 255}},
                      DotCase{ConnectionState::connecting, {255, 190, 0, 255}, {90, 65, 0, 255}},
                      DotCase{
                          ConnectionState::disconnected, {235, 50, 50, 255}, {80, 15, 15, 255}}),
    [](const auto& param_info) {
      std::string name(state_text(param_info.param.state));
      // GoogleTest accepts only letters, digits and underscores in parameter names, so dots in a
      // state text have to go.
      name.erase(std::remove(name.begin(), name.end(), '.'), name.end());
      return name;
    });

TEST(StatusIconTest, BadgeWhenNoLogoFileExists) {
  TempDir empty;
  const RgbaImage image = create_tray_icon_image(ConnectionState::disconnected, "", empty.path());
  EXPECT_EQ(image.at(1, 1), (Rgba{30, 30, 30, 255}));    // background outside the badge
  EXPECT_EQ(image.at(4, 32), (Rgba{80, 80, 90, 255}));   // left outline of the rectangle
  EXPECT_EQ(image.at(10, 50), (Rgba{45, 45, 50, 255}));  // badge fill
  EXPECT_NE(image.at(4, 4), (Rgba{80, 80, 90, 255}));    // the corner is rounded away
  // Counts exact matches in a window of 38 by 26 pixels. Blended glyph edges do not count, so the
  // check is a lower bound rather than a fixed number.
  int text_pixels = 0;
  for (int y = 16; y < 42; ++y) {
    for (int x = 18; x < 56; ++x) {
      text_pixels += image.at(x, y) == Rgba{0, 200, 255, 255} ? 1 : 0;
    }
  }
  EXPECT_GT(text_pixels, 40);  // "Q9" drawn from its top left corner at (18, 16)
  EXPECT_NE(image.at(17, 16), (Rgba{0, 200, 255, 255}));
}

TEST(StatusIconTest, RoundedCornerIsAntiAliased) {
  const RgbaImage badge = draw_badge();
  bool blended = false;
  // Walks the diagonal from (4, 4) to (9, 9) across the rounded corner. A pixel that is neither
  // background, outline nor fill must be a mix of them, and one such pixel is enough.
  for (int i = 4; i < 10 && !blended; ++i) {
    const Rgba p = badge.at(i, i);
    blended =
        p != Rgba{30, 30, 30, 255} && p != Rgba{80, 80, 90, 255} && p != Rgba{45, 45, 50, 255};
  }
  EXPECT_TRUE(blended);
}

TEST(StatusIconTest, SameStateGivesSamePixels) {
  TempDir empty;
  // The port differs but the state does not, so the port must leave no mark on the image.
  EXPECT_EQ(create_tray_icon_image(ConnectionState::connected, "", empty.path()),
            create_tray_icon_image(ConnectionState::connected, "COM9", empty.path()));
  EXPECT_NE(create_tray_icon_image(ConnectionState::connected, "", empty.path()),
            create_tray_icon_image(ConnectionState::disconnected, "", empty.path()));
}

TEST(StatusIconTest, DamagedIcoGivesWayToTheNextLogo) {
  TempDir dir;
  // The damaged icon sits at the first place searched, so a decoding failure there has to move on
  // to the next logo instead of ending in an error or the badge.
  std::filesystem::copy_file(fixture("damaged.ico"), dir.path() / "app_icon.ico");
  std::filesystem::create_directories(dir.path() / "images");
  std::filesystem::copy_file(test::source_dir() / "resources/images/q9_dazu_64px.png",
                             dir.path() / "images/q9_dazu_64px.png");
  const RgbaImage logo = load_logo_file(dir.path() / "images/q9_dazu_64px.png");
  const RgbaImage image = create_tray_icon_image(ConnectionState::connected, "", dir.path());
  // Equal coordinates match only if the logo goes in at its own size and unshifted. Both points
  // lie clear of the dot, which is checked separately.
  EXPECT_EQ(image.at(10, 10), logo.at(10, 10));
  EXPECT_EQ(image.at(32, 20), logo.at(32, 20));
  EXPECT_EQ(image.at(51, 51), (Rgba{0, 230, 75, 255}));
}

TEST(StatusIconTest, ShippedIcoIsTheFirstChoice) {
  const auto resources = test::source_dir() / "resources";
  // The resources directory also holds the PNG used in the previous test, so a match with the ICO
  // shows which of the two is preferred.
  const RgbaImage ico = load_logo_file(resources / "app_icon.ico", 64);
  const RgbaImage image = create_tray_icon_image(ConnectionState::disconnected, "", resources);
  EXPECT_EQ(image.at(20, 20), ico.at(20, 20));
  EXPECT_EQ(image.at(51, 51), (Rgba{235, 50, 50, 255}));
}

TEST(StatusIconTest, WideLogoIsStretchedToTheIconSize) {
  if (!resampler_linked()) {
    GTEST_SKIP() << "the Lanczos resampler is not linked into this build";
  }
  TempDir dir;
  // Fitting 171x100 into 64x64 with its proportions kept would give about 64x37 and leave rows 0
  // and 63 without logo colour, which the edge points below would reveal.
  std::filesystem::copy_file(fixture("wide_171x100.png"), dir.path() / "favicon-32.png");
  const RgbaImage image = create_tray_icon_image(ConnectionState::connected, "", dir.path());
  ASSERT_EQ(image.width, 64);
  ASSERT_EQ(image.height, 64);
  // stretched, not padded: the logo colour reaches every edge
  for (auto [x, y] : {std::pair{0, 0}, {63, 0}, {0, 63}, {32, 0}, {32, 63}, {0, 32}}) {
    // The colour channels may be off by 2 from resampling and rounding, but alpha must stay
    // exactly opaque.
    const Rgba p = image.at(x, y);
    EXPECT_NEAR(p.r, 200, 2);
    EXPECT_NEAR(p.g, 20, 2);
    EXPECT_NEAR(p.b, 20, 2);
    EXPECT_EQ(p.a, 255);
  }
}

// The steps build on each other: the icon is put in share first and in bin second, so each new
// file changes the answer. A damaged icon will do, since the choice does not depend on decoding
// it.
TEST(BaseDirTest, ChoosesUnpackThenExecutableThenInstalledLayout) {
  TempDir root;
  const auto bin = root.path() / "bin";
  const auto share = root.path() / "share" / "pelorin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(share);
  EXPECT_EQ(choose_base_dir(bin, std::nullopt), bin);  // nothing anywhere: the executable's dir
  std::filesystem::copy_file(fixture("damaged.ico"), share / "app_icon.ico");
  EXPECT_EQ(choose_base_dir(bin, std::nullopt), share);
  std::filesystem::copy_file(fixture("damaged.ico"), bin / "app_icon.ico");
  EXPECT_EQ(choose_base_dir(bin, std::nullopt), bin);
  // The root directory has no icon of its own, so an unpack directory that exists wins without
  // one. A missing or empty one falls back to the executable's directory.
  EXPECT_EQ(choose_base_dir(bin, root.path().string()), root.path());
  EXPECT_EQ(choose_base_dir(bin, (root.path() / "missing").string()), bin);
  EXPECT_EQ(choose_base_dir(bin, std::string()), bin);
}

}  // namespace
}  // namespace pelorin
