/*
 * Checks the conversion between UTF-8 bytes and code points, and the counting and cutting of text
 * by code points. Decoding skips invalid bytes instead of failing, and drop_invalid must give the
 * same text as decoding and encoding again.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

namespace pelorin::utf8 {
namespace {

struct DecodeCase {
  std::string bytes;
  std::u32string code_points;
};

TEST(Utf8, DecodeDropsEveryInvalidForm) {
  // Some literals are split because a following "b" or "A" is a hex digit and would be read as
  // part of the escape.
  const std::vector<DecodeCase> cases = {
      {"abc", U"abc"},
      {"\xC5\x81\xC3\xB3", U"\u0141\u00F3"},
      {"\xE2\x82\xAC", U"\u20AC"},
      {"\xF0\x9F\x98\x80", U"\U0001F600"},
      {"a\xFF"
       "b",
       U"ab"},  // never a lead byte
      {"a\x80"
       "b",
       U"ab"},                    // stray continuation
      {"\xC0\xAF", U""},          // overlong "/"
      {"\xE0\x80\xAF", U""},      // overlong, three bytes
      {"\xED\xA0\x80", U""},      // surrogate
      {"\xF4\x90\x80\x80", U""},  // beyond U+10FFFF
      {"\xE2\x82", U""},          // cut short at the end
      {"\xE2\x82"
       "A",
       U"A"},  // cut short before ASCII
      {std::string("a\0b", 3), std::u32string{U'a', U'\0', U'b'}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.bytes), c.code_points);
    EXPECT_EQ(drop_invalid(c.bytes), encode(c.code_points));
  }
}

TEST(Utf8, EncodeRoundTripsEveryLength) {
  // One code point of each encoded length: 1 + 2 + 3 + 4 = 10 bytes.
  const std::u32string text = U"A\u00E9\u20AC\U0001F600";
  const std::string bytes = encode(text);
  EXPECT_EQ(bytes, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(decode(bytes), text);
  std::string out;
  append(out, U'\u0142');
  EXPECT_EQ(out, "\xC5\x82");
}

TEST(Utf8, LengthAndTruncateCountCodePoints) {
  // Four letters of two bytes and one of a single byte: 9 bytes, but 5 code points. Cutting to 2
  // therefore keeps 4 bytes.
  const std::string text = "\xC5\xBB\xC3\xB3\xC5\x82\xC4\x87!";  // Żółć!
  EXPECT_EQ(length(text), 5u);
  EXPECT_EQ(length(""), 0u);
  EXPECT_EQ(truncate(text, 2), "\xC5\xBB\xC3\xB3");
  EXPECT_EQ(truncate(text, 0), "");
  EXPECT_EQ(truncate(text, 5), text);
  EXPECT_EQ(truncate(text, 99), text);
  EXPECT_EQ(truncate("\xF0\x9F\x98\x80x", 1), "\xF0\x9F\x98\x80");
  EXPECT_EQ(length("a\xFF"), 2u);  // an invalid byte counts as one
}

}  // namespace
}  // namespace pelorin::utf8
