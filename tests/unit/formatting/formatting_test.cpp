#include "listener/roles/formatting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/utf8.h"

namespace pelorin {
namespace {

struct AsciiCase {
  std::string input;
  std::string expected;
};

TEST(ToCleanAscii, WorkedExamples) {
  const std::vector<AsciiCase> cases = {
      {"\xC5\x81\xC3\xB3\x64\xC5\xBA", "Lodz"},           // Łódź
      {"Wroc\xC5\x82\x61w", "Wroclaw"},                   // Wrocław
      {"Z\xC3\xBCrich", "Zurich"},                        // Zürich
      {"S\xC3\xA3o Paulo", "Sao Paulo"},                  // São Paulo
      {"Stra\xC3\x9F\x65", "Strae"},                      // Straße: ß has no decomposition
      {"\xE2\x84\xA2", "TM"},                             // ™
      {"\xC2\xBD", "12"},                                 // ½: the fraction slash is dropped
      {"\xC3\x86r\xC3\xB8sk\xC3\xB8\x62ing", "rskbing"},  // Ærøskøbing
      {"\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0", ""},  // Москва
      {"", ""},
      {"a|b\tc\nd\r", "a|b\tc\nd\r"},  // not a sanitiser: separators and controls stay
      {"\xC5\x81\xC4\x85\xC4\x87\xC4\x99\xC5\x84\xC5\x9B\xC5\xBC", "Lacensz"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_clean_ascii(c.input), c.expected) << c.input;
  }
}

TEST(ToCleanAscii, DropsInvalidBytesAndGivesAsciiOnly) {
  const std::string out = to_clean_ascii("ab\xFF\xC3(cd\xE2\x82");
  for (char c : out) {
    EXPECT_LT(static_cast<unsigned char>(c), 0x80);
  }
  EXPECT_EQ(out, "ab(cd");
}

struct SanitizeCase {
  std::string input;
  std::size_t max_length;
  std::string expected;
};

TEST(SanitizeField, TextCases) {
  const std::string sixty_x(60, 'x');
  const std::vector<SanitizeCase> cases = {
      {std::string("a|b\tc\r\nd"), 48, "a/b c  d"},
      {sixty_x, 48, std::string(48, 'x')},
      {"abcde", 5, "abcde"},       // exactly the width: unchanged
      {"abcdef", 5, "abcde"},      // one longer: loses the last character
      {"  pad  ", 48, "  pad  "},  // never trimmed
      {"||||", 2, "//"},           // replaced characters count as one each
      {"", 48, ""},
      {"abc", 0, ""},
      // A web page's title over MPRIS: no control character may reach the board.
      {"\x01\x7F\x1b]0;t\x07x\xc2\x9b"
       "2J",
       48, "   ]0;t x 2J"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_field(std::string_view(c.input), c.max_length), c.expected) << c.input;
  }
}

TEST(SanitizeField, AbsentAndNumbers) {
  EXPECT_EQ(sanitize_field(std::optional<std::string>{}), "");
  EXPECT_EQ(sanitize_field(std::optional<std::string>{"x|y"}), "x/y");
  EXPECT_EQ(sanitize_field(12345LL, 9), "12345");
  EXPECT_EQ(sanitize_field(0LL), "0");
  EXPECT_EQ(sanitize_field(-42LL), "-42");
  EXPECT_EQ(sanitize_field(1234567890123LL, 9), "123456789");
}

TEST(SanitizeField, CutsMultiByteTextByCharacters) {
  // "Żółć-PC" is 7 characters, 11 bytes.
  const std::string host = "\xC5\xBB\xC3\xB3\xC5\x82\xC4\x87-PC";
  const std::string cut = sanitize_field(std::string_view(host), 3);
  EXPECT_EQ(cut, "\xC5\xBB\xC3\xB3\xC5\x82");
  EXPECT_EQ(utf8::drop_invalid(cut), cut);
  EXPECT_EQ(utf8::length(cut), 3u);
  // Four-byte characters too.
  const std::string emoji = "\xF0\x9F\x98\x80\xF0\x9F\x98\x81\xF0\x9F\x98\x82";
  EXPECT_EQ(sanitize_field(std::string_view(emoji), 2), "\xF0\x9F\x98\x80\xF0\x9F\x98\x81");
}

TEST(SanitizeField, ResultIsAlwaysValidUtf8) {
  const std::string broken = "ab\xC3|\xFF\xE2\x82\xAC";
  const std::string out = sanitize_field(std::string_view(broken), 48);
  EXPECT_EQ(out, "ab/\xE2\x82\xAC");
}

struct BytesCase {
  std::optional<std::uint64_t> bytes;
  std::string expected;
};

TEST(FormatBytes, Table) {
  const std::vector<BytesCase> cases = {
      {std::nullopt, "0M"},
      {0, "0.00M"},
      {1, "0.00M"},
      {5243, "0.01M"},
      {1048576, "1.00M"},
      {5767168, "5.50M"},
      {10485760, "10.0M"},
      {104857600, "100M"},
      {104815657, "100.0M"},  // 99.96 M: tested unrounded, printed with one decimal
      {105381888, "100M"},    // exactly 100.5 M: tie to even
      {106430464, "102M"},    // exactly 101.5 M: tie to even
      {1073217536, "1024M"},  // exactly 1023.5 M
      {1073741823, "1024M"},  // one byte short of 1 G
      {1073741824, "1.0G"},
      {17179869184ULL, "16.0G"},
      {1099511627776ULL, "1024.0G"},  // no unit above G
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_bytes(c.bytes), c.expected) << (c.bytes ? std::to_string(*c.bytes) : "absent");
  }
}

}  // namespace
}  // namespace pelorin
