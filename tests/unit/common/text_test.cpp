#include "common/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace pelorin {
namespace {

TEST(AsciiText, TrimmingAndLetterCase) {
  struct Case {
    std::string in;
    std::string trimmed;
    std::string lower;
    std::string upper;
  };
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {" \t\r\n\v\f", "", " \t\r\n\v\f", " \t\r\n\v\f"},
      {"  COM3 \r\n", "COM3", "  com3 \r\n", "  COM3 \r\n"},
      {"a b", "a b", "a b", "A B"},
      {"Auto", "Auto", "auto", "AUTO"},
      {"#1a2b3C", "#1a2b3C", "#1a2b3c", "#1A2B3C"},
      // bytes of other letters stay, whatever the locale would make of them
      {"\xc3\xa9t\xc3\xa9 \xc4\xb0", "\xc3\xa9t\xc3\xa9 \xc4\xb0", "\xc3\xa9t\xc3\xa9 \xc4\xb0",
       "\xc3\xa9T\xc3\xa9 \xc4\xb0"},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", "\xc2\xa0X\xc2\xa0"},
      {"@[`{", "@[`{", "@[`{", "@[`{"},  // the neighbours of the letters
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_ascii(c.in), c.trimmed) << c.in;
    EXPECT_EQ(to_lower_ascii(c.in), c.lower) << c.in;
    EXPECT_EQ(to_upper_ascii(c.in), c.upper) << c.in;
  }
}

TEST(AsciiText, ComparisonsIgnoringCase) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
    bool starts;  // a starts with b
  };
  const std::vector<Case> cases = {
      {"auto", "AUTO", true, true},
      {"AUTO", "auto", true, true},
      {"autox", "auto", false, true},
      {"aut", "auto", false, false},
      {"", "", true, true},
      {"data:image/png", "DATA:", false, true},
      {"Data:", "data:", true, true},
      {"dat:", "data:", false, false},
      {"\xc3\xa9", "\xc3\x89", false, false},  // é and É are not ASCII letters
      {"@", "`", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equals_ci(c.a, c.b), c.equal) << c.a << " " << c.b;
    EXPECT_EQ(starts_with_ci(c.a, c.b), c.starts) << c.a << " " << c.b;
  }
}

TEST(EscapeControl, ControlCharactersBecomeEscapesAndTheRestStays) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"0.1.1", "0.1.1"},
      {"", ""},
      {"\x1b[2J0.1.1", "\\x1b[2J0.1.1"},
      {"DONE\r", "DONE\\r"},
      {std::string("12\0x", 4), "12\\x00x"},
      {"a\nb\tc", "a\\nb\\tc"},
      {"\x7f\x01\x1f", "\\x7f\\x01\\x1f"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // letters of any script stay
      {"\xc2\x9b"
       "31m",
       "\\u009b31m"},            // C1 control sequence introducer
      {"\xc2\xa0", "\xc2\xa0"},  // no-break space is no control character
      {"C:\\path", "C:\\path"},  // backslashes stay as they are
      {"\xc2", "\xc2"},          // a cut sequence is left alone
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_control(c.in), c.out) << c.out;
  }
}

}  // namespace
}  // namespace pelorin
