#include "common/text.h"

#include <gtest/gtest.h>

namespace pelorin {
namespace {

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
