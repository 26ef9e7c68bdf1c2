/*
 * Checks the conversions between numbers and text in both directions. Formatting comes in two
 * forms: a fixed count of decimals, and the shortest text that reads back as the same double.
 * Parsing takes the whole text or nothing, allowing ASCII blanks around the number and one sign.
 * Integers past the range of their type are refused or clamped as the caller chooses, while
 * decimals past the range of double are refused.
 */
#include "common/number_text.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace pelorin {
namespace {

TEST(NumberTextTest, FixedPointTexts) {
  struct Case {
    double value;
    int decimals;
    const char* expected;
  };
  // Rounding works on the exact binary value. 0.125 and 2.5 are exact ties and go to the even
  // digit, giving 0.12 and 2, while 0.375 and 3.5 go up to 0.38 and 4 by the same rule.
  const Case cases[] = {
      {6.66, 1, "6.7"},
      {0.125, 2, "0.12"},  // the exact binary value, ties to even
      {0.375, 2, "0.38"},
      {2.5, 0, "2"},
      {3.5, 0, "4"},
      {-3.5, 0, "-4"},
      {-0.04, 1, "-0.0"},  // a small negative value keeps its sign
      {-0.0, 0, "-0"},
      {0.0, 2, "0.00"},
      {1e12, 0, "1000000000000"},
      {52.520008, 3, "52.520"},
      {1.5, -1, "2"},  // fewer than no decimals is none
      {std::numeric_limits<double>::infinity(), 2, "inf"},
      {-std::numeric_limits<double>::infinity(), 0, "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_fixed(c.value, c.decimals), c.expected) << c.value << " " << c.decimals;
  }
}

TEST(NumberTextTest, FixedPointTextsOfTheLargestValuesAreWhole) {
  const double largest = std::numeric_limits<double>::max();
  // 309 digits, the point and the decimals: no buffer cuts them.
  EXPECT_EQ(format_fixed(largest, 1).size(), 311u);
  // One sign, 309 digits, the point and 400 decimals make 711 characters.
  EXPECT_EQ(format_fixed(-largest, 400).size(), 1 + 309 + 1 + 400u);
  // The smallest double is about 4.9e-324, so its first decimals are zeros; the text must still be
  // written out in fixed form.
  EXPECT_EQ(format_fixed(std::numeric_limits<double>::denorm_min(), 330).substr(0, 8), "0.000000");
  EXPECT_EQ(format_fixed(std::nan(""), 1), "nan");
}

TEST(ShortestDouble, PythonStyleForms) {
  // The pairs around each switch of form fix the limits: 0.0001 is still written out and 5e-05
  // takes an exponent, 1e15 is written out and 1e16 takes one. Whole values keep a trailing ".0",
  // and an exponent has at least two digits.
  const std::pair<double, const char*> cases[] = {
      {52.23, "52.23"},
      {50.0, "50.0"},
      {-0.5, "-0.5"},
      {5e-05, "5e-05"},
      {0.0001, "0.0001"},
      {0.00011, "0.00011"},
      {1.5e-07, "1.5e-07"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {123456789012345.6, "123456789012345.6"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(format_shortest(value), text);
  }
}

TEST(ShortestDouble, ReadsBackAsTheSameValue) {
  // A fixed seed gives the same values on each run, so a failure can be repeated.
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> degrees(-180.0, 180.0);
  for (int i = 0; i < 20000; ++i) {
    // Odd rounds shrink the value to at most 1.8e-05 in size, which brings in the exponent form;
    // even rounds stay in the range of ordinary degrees.
    const double value = i % 2 == 0 ? degrees(random) : degrees(random) * 1e-7;
    const std::string text = format_shortest(value);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
    // A point or an exponent marks the text as a floating-point number, so a whole value is not
    // taken for an integer.
    EXPECT_NE(text.find_first_of(".e"), std::string::npos) << text;
  }
}

// One text with its result in both overflow modes. The two differ only for a well-formed number
// outside the range of T; malformed text gives no value in either.
template <typename T>
struct IntegerCase {
  std::string text;
  std::optional<T> value;      // refusing overflow
  std::optional<T> saturated;  // saturating overflow
};

template <typename T>
void expect_integers(const std::vector<IntegerCase<T>>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(parse_int<T>(c.text), c.value) << "'" << c.text << "'";
    EXPECT_EQ(parse_int<T>(c.text, IntegerOverflow::saturate), c.saturated) << "'" << c.text << "'";
  }
}

TEST(NumberTextTest, IntegerTextsFollowOneRule) {
  // Saturation does not excuse bad text: the long run of nines followed by "x" is refused in both
  // modes, so the digits after an overflow must still be checked to the end. Leading zeros do not
  // count towards overflow, as the padded 42 shows.
  expect_integers<long long>({
      // signs, blanks around, leading zeros
      {"5", 5, 5},
      {" 5 ", 5, 5},
      {"\t-1\r\n", -1, -1},
      {"\v\f12", 12, 12},
      {"+7", 7, 7},
      {"007", 7, 7},
      {"0", 0, 0},
      {"-0", 0, 0},
      {"+0", 0, 0},
      // not a number
      {"", std::nullopt, std::nullopt},
      {"   ", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"--1", std::nullopt, std::nullopt},
      {"+-1", std::nullopt, std::nullopt},
      {"- 1", std::nullopt, std::nullopt},
      {"1 2", std::nullopt, std::nullopt},
      {"5a", std::nullopt, std::nullopt},
      {"abc", std::nullopt, std::nullopt},
      {"1.5", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"1_000", std::nullopt, std::nullopt},
      {"1,000", std::nullopt, std::nullopt},
      {"\xc2\xa0"
       "5",
       std::nullopt, std::nullopt},              // only ASCII blanks count
      {"\xd9\xa5", std::nullopt, std::nullopt},  // only ASCII digits count
      {std::string("5\0", 2), std::nullopt, std::nullopt},
      // the ends of the range and past them
      {"9223372036854775807", LLONG_MAX, LLONG_MAX},
      {"-9223372036854775808", LLONG_MIN, LLONG_MIN},
      {"9223372036854775808", std::nullopt, LLONG_MAX},
      {"-9223372036854775809", std::nullopt, LLONG_MIN},
      {"00000000000000000000000000042", 42, 42},
      {"99999999999999999999999", std::nullopt, LLONG_MAX},
      {"-99999999999999999999999", std::nullopt, LLONG_MIN},
      {"99999999999999999999999x", std::nullopt, std::nullopt},
  });
  // 4294967296 is 2 to the power of 32, whose low 32 bits are zero; a parser that narrowed without
  // a range check would return 0 here.
  expect_integers<int>({
      {"2147483647", INT_MAX, INT_MAX},
      {"-2147483648", INT_MIN, INT_MIN},
      {"2147483648", std::nullopt, INT_MAX},
      {"-2147483649", std::nullopt, INT_MIN},
      {"4294967296", std::nullopt, INT_MAX},
  });
  // A minus sign is valid syntax for unsigned types too: "-0" is 0, and "-1" is an overflow below
  // the range, which saturates to 0 instead of wrapping to the maximum.
  expect_integers<std::uint64_t>({
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", std::nullopt, UINT64_MAX},
      {"-0", 0u, 0u},
      {"-1", std::nullopt, 0u},
      {"+1", 1u, 1u},
  });
  // The 8-bit types are character types in C++, yet the text must be read as a number and not as a
  // single character.
  expect_integers<std::uint8_t>({
      {"255", 255, 255},
      {"256", std::nullopt, 255},
      {"-1", std::nullopt, 0},
  });
  expect_integers<std::int8_t>({
      {"127", 127, 127},
      {"-128", -128, -128},
      {"128", std::nullopt, 127},
      {"-129", std::nullopt, -128},
  });
}

TEST(NumberTextTest, DecimalTextsFollowTheSameRule) {
  struct Case {
    std::string text;
    std::optional<double> value;
  };
  // Either side of the point may be empty, as in ".5" and "5.", but hexadecimal, infinity and NaN
  // spellings are refused although strtod would take them.
  const std::vector<Case> cases = {
      {"52.52", 52.52},
      {" -19.9366\t", -19.9366},
      {"+13.4", 13.4},
      {"7", 7.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e3", 1000.0},
      {"-2.5E-1", -0.25},
      {"0", 0.0},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {"- 5", std::nullopt},
      {"52,52", std::nullopt},  // a comma is never a decimal point
      {"1.5x", std::nullopt},
      {"0x1p3", std::nullopt},
      {"inf", std::nullopt},
      {"-infinity", std::nullopt},
      {"nan", std::nullopt},
      {"1e400", std::nullopt},
      {"-1e400", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_decimal(c.text), c.value) << "'" << c.text << "'";
  }
  // -0.0 compares equal to 0.0, so the table could not tell them apart; only the sign bit shows
  // that the minus was kept.
  const std::optional<double> negative_zero = parse_decimal("-0");
  ASSERT_TRUE(negative_zero.has_value());
  EXPECT_TRUE(std::signbit(*negative_zero));
}

}  // namespace
}  // namespace pelorin
