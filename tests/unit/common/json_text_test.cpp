/*
 * Checks that the JSON parser refuses malformed, out-of-range and too deeply nested text, and that
 * its error messages stay short and valid whatever the input holds.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/json_text.h"

namespace pelorin {
namespace {

TEST(JsonText, RefusesWhatIsNotStrictUtf8Json) {
  const std::string cases[] = {
      "\xEF\xBB\xBF{}",
      "{\"a\": \"\xC3\"}",
      "{\"a\": 1e999}",
      "{",
      "",
      "NaN",
      std::string(201, '[') + std::string(201, ']'),
  };
  for (const std::string& text : cases) {
    EXPECT_THROW(parse_json_text(text), JsonTextError) << text.substr(0, 20);
  }
  // 200 nested arrays are the deepest accepted, 201 are refused above. The outermost array holds
  // one element, hence size 1.
  EXPECT_EQ(parse_json_text(std::string(200, '[') + std::string(200, ']')).size(), 1U);
  // The two escapes are a surrogate pair, joined into one code point of four UTF-8 bytes.
  EXPECT_EQ(parse_json_text("{\"a\": \"\\ud834\\udd1e\"}")["a"], "\xF0\x9D\x84\x9E");
}

TEST(JsonText, MessagesAreShortAndValidUtf8) {
  try {
    parse_json_text("{\"a\": tru\xff" + std::string(100000, 'x'));
    FAIL() << "accepted";
  } catch (const JsonTextError& exc) {
    const std::string message = exc.what();
    EXPECT_EQ(message.rfind("Invalid JSON: ", 0), 0U) << message;
    EXPECT_LT(message.size(), 200U);
    EXPECT_EQ(message.find('\xff'), std::string::npos);
  }
}

}  // namespace
}  // namespace pelorin
