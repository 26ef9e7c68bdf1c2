// Numbers in config.json keep their decimal point whatever the process locale is: the tray's
// toolkit switches the C locale to the user's, which for German writes and reads "50,06".
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "common/json_text.h"
#include "common/number_text.h"
#include "config_mgr/config_store.h"

namespace pelorin {
namespace {

namespace fs = std::filesystem;

// de_DE.UTF-8 compiled from the locale sources into a private folder (LOCPATH), since the
// machine may have no such system locale.
class CommaLocale {
 public:
  CommaLocale() {
    std::random_device random;
    _dir = fs::temp_directory_path() /
           ("pelorin-locale-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(_dir);
    const std::string command =
        "localedef -i de_DE -f UTF-8 '" + (_dir / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
    [[maybe_unused]] const int status = std::system(command.c_str());
    ::setenv("LOCPATH", _dir.c_str(), 1);
    _active = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  }
  ~CommaLocale() {
    std::setlocale(LC_ALL, "C");
    ::unsetenv("LOCPATH");
    std::error_code ignored;
    fs::remove_all(_dir, ignored);
  }
  bool active() const { return _active; }

 private:
  fs::path _dir;
  bool _active = false;
};

TEST(ConfigLocale, NumbersKeepTheirPointUnderACommaLocale) {
  CommaLocale locale;
  ASSERT_TRUE(locale.active()) << "localedef could not build de_DE.UTF-8";
  char printed[16];
  std::snprintf(printed, sizeof printed, "%.1f", 6.5);
  ASSERT_STREQ(printed, "6,5");  // the locale is really in force
  Config cfg = DEFAULT_CONFIG;
  cfg["weather_lat"] = 50.06143;
  cfg["weather_lon"] = -0.5;
  cfg["tiny"] = 5e-05;
  const std::string text = config_to_text(cfg);
  EXPECT_NE(text.find("\"weather_lat\": 50.06143,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"weather_lon\": -0.5,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"tiny\": 5e-05"), std::string::npos) << text;
  const Config back = config_from_text(text);
  EXPECT_EQ(back["weather_lat"], 50.06143);
  EXPECT_EQ(back["weather_lon"], -0.5);
  EXPECT_EQ(config_from_text("{\"weather_lat\": 52.23}")["weather_lat"], 52.23);
  EXPECT_EQ(format_shortest(52.23), "52.23");
  EXPECT_EQ(format_shortest(1.5e-07), "1.5e-07");
  EXPECT_EQ(format_shortest(1e16), "1e+16");
  EXPECT_EQ(parse_json_text("{\"lat\": 50.5}")["lat"], 50.5);
}

}  // namespace
}  // namespace pelorin
