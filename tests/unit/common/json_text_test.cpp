#include <gtest/gtest.h>

#include <charconv>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "common/json_text.h"

namespace pelorin {
namespace {

TEST(ShortestDouble, PythonStyleForms) {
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
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> degrees(-180.0, 180.0);
  for (int i = 0; i < 20000; ++i) {
    const double value = i % 2 == 0 ? degrees(random) : degrees(random) * 1e-7;
    const std::string text = format_shortest(value);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
    EXPECT_NE(text.find_first_of(".e"), std::string::npos) << text;
  }
}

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
  EXPECT_EQ(parse_json_text(std::string(200, '[') + std::string(200, ']')).size(), 1U);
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
