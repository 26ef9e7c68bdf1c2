#include "common/number_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace pelorin {
namespace {

TEST(NumberTextTest, FixedPointTexts) {
  struct Case {
    double value;
    int decimals;
    const char* expected;
  };
  const Case cases[] = {
      {6.66, 1, "6.7"},
      {0.125, 2, "0.12"},  // the exact binary value, ties to even
      {-3.5, 0, "-4"},
      {1e12, 0, "1000000000000"},
      {52.520008, 3, "52.520"},
      {std::numeric_limits<double>::max(), 1, nullptr},
      {std::numeric_limits<double>::infinity(), 2, "inf"},
  };
  for (const auto& c : cases) {
    const std::string text = format_fixed(c.value, c.decimals);
    if (c.expected == nullptr) {
      EXPECT_EQ(text.size(), 311u) << c.value;  // 309 digits, the point and one decimal
    } else {
      EXPECT_EQ(text, c.expected) << c.value;
    }
  }
}

}  // namespace
}  // namespace pelorin
