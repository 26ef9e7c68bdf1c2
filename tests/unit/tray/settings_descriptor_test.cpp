/*
 * Checks the table of device settings, which turns stored JSON values into typed ones and those
 * into command lines. Each setting runs through one parameterised test with its default, its
 * accepted and its refused values, first through accepted_value and then through read_setting on a
 * SharedConfig, where a refused value gives way to the default with one printed line. Further
 * tests fix the order of the table, the way back to JSON and the reading of the stored port.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tray_app/settings_descriptor.h"
#include "unit/tray/tray_app_fixture.h"

namespace pelorin {
namespace {

struct SettingCase {
  DeviceSetting setting;
  // Expected as the default and also as what read_setting returns for a refused or missing value.
  SettingValue fallback;
  std::string default_line;
  std::vector<std::pair<Config, SettingValue>> accepted;  // stored value, value kept
  // Empty for the two on/off settings, which turn their stored values into true or false instead
  // of refusing: the text "false" gives true because it is not empty, while "" and 0 give false.
  std::vector<Config> refused;
};

// gtest finds this by argument type and prints the key for a case instead of its raw bytes.
void PrintTo(const SettingCase& c, std::ostream* os) {
  *os << descriptor_of(c.setting).key;
}

std::string case_name(const ::testing::TestParamInfo<SettingCase>& info) {
  return std::string(descriptor_of(info.param.setting).key);
}

class SettingDescriptorTest : public ::testing::TestWithParam<SettingCase> {};

TEST_P(SettingDescriptorTest, DefaultEdgesRefusalsAndLine) {
  const SettingCase& c = GetParam();
  const SettingDescriptor& setting = descriptor_of(c.setting);
  EXPECT_EQ(setting.id, c.setting);
  EXPECT_EQ(default_value(setting), c.fallback);
  EXPECT_EQ(setting_line(setting, default_value(setting)), c.default_line);

  for (const auto& [stored, kept] : c.accepted) {
    SCOPED_TRACE("accepted " + stored.dump());
    EXPECT_EQ(accepted_value(setting, stored), kept);
    // A fresh capture for each value, so the count of lines starts at zero every time.
    test::PrintCapture lines;
    SharedConfig config(Config{{std::string(setting.key), stored}},
                        [](const Config&) { return true; });
    EXPECT_EQ(read_setting(config, setting), kept);
    EXPECT_TRUE(lines.lines().empty());
  }
  for (const Config& stored : c.refused) {
    SCOPED_TRACE("refused " + stored.dump());
    EXPECT_EQ(accepted_value(setting, stored), std::nullopt);
    test::PrintCapture lines;
    SharedConfig config(Config{{std::string(setting.key), stored}},
                        [](const Config&) { return true; });
    EXPECT_EQ(read_setting(config, setting), c.fallback);
    // One refusal prints exactly one line, which names the key and the value used instead. ASSERT
    // is needed because the checks below read the first line.
    ASSERT_EQ(lines.lines().size(), 1U);
    EXPECT_EQ(lines.lines()[0].rfind("Ignoring the stored " + std::string(setting.key) + " ", 0),
              0U);
    EXPECT_NE(lines.lines()[0].find("; using " + setting_text(c.fallback)), std::string::npos);
  }
  test::PrintCapture lines;
  SharedConfig empty(Config::object(), [](const Config&) { return true; });
  EXPECT_EQ(read_setting(empty, setting), c.fallback);  // a missing key is no news
  EXPECT_TRUE(lines.lines().empty());
}

// Number ranges include both ends, text with blanks around a number is read, fractions are cut
// (1000.7 gives 1000) and true counts as 1. "4294967396" is 2^32 + 100: cut to 32 bits it would
// pass as 100, so the range must be checked on the full value. Colours are "#" and exactly six hex
// digits, stored in capitals; a trailing blank or a line end is refused, as the value becomes part
// of a one-line command.
INSTANTIATE_TEST_SUITE_P(
    Settings, SettingDescriptorTest,
    ::testing::Values(
        SettingCase{DeviceSetting::demo_interval,
                    5000,
                    "DEMO:INTERVAL:5000",
                    {{1000, 1000}, {3600000, 3600000}, {"2500", 2500}, {1000.7, 1000}},
                    {999, 3600001, -5000, "fast", nullptr, 1e12}},
        SettingCase{DeviceSetting::brightness,
                    100,
                    "SET:BRIGHTNESS:100",
                    {{0, 0}, {100, 100}, {" 55 ", 55}, {true, 1}},
                    {-1, 101, "4294967396", Config::array()}},
        SettingCase{DeviceSetting::bg_color,
                    std::string("#000000"),
                    "SET:BG_COLOR:#000000",
                    {{"#1e293b", std::string("#1E293B")}, {"#FFFFFF", std::string("#FFFFFF")}},
                    {"#00ff0", "#00ff00 ", "#00ff00\nGOTO:5", 65280, "#GG0000"}},
        SettingCase{DeviceSetting::led_color,
                    std::string("#FFFFFF"),
                    "SET:LED_COLOR:#FFFFFF",
                    {{"#000000", std::string("#000000")}, {"#ff8000", std::string("#FF8000")}},
                    {"red", "#12345678", nullptr}},
        SettingCase{DeviceSetting::save_logs,
                    false,
                    "SET:SAVE_LOGS:0",
                    {{true, true}, {"false", true}, {0, false}, {"", false}},
                    {}},
        SettingCase{DeviceSetting::rotate_180,
                    false,
                    "SET:ROTATE_180:0",
                    {{1, true}, {nullptr, false}},
                    {}}),
    case_name);

TEST(SettingDescriptorTest, TableOrderIsThePushOrder) {
  std::vector<std::string> commands;
  for (std::size_t i = 0; i < DEVICE_SETTINGS.size(); ++i) {
    // The enum value equals the row number, so moving an entry in the enum or the table alone
    // fails here.
    EXPECT_EQ(static_cast<std::size_t>(DEVICE_SETTINGS[i].id), i);
    commands.emplace_back(DEVICE_SETTINGS[i].command);
  }
  EXPECT_EQ(commands,
            (std::vector<std::string>{"DEMO:INTERVAL:", "SET:BRIGHTNESS:", "SET:BG_COLOR:",
                                      "SET:LED_COLOR:", "SET:SAVE_LOGS:", "SET:ROTATE_180:"}));
  EXPECT_EQ(setting_line(descriptor_of(DeviceSetting::rotate_180), true), "SET:ROTATE_180:1");
  // Values go back to JSON in their own type: 80 stays a number and true a boolean.
  EXPECT_EQ(setting_config(SettingValue(80)), Config(80));
  EXPECT_EQ(setting_config(SettingValue(std::string("#FF0000"))), Config("#FF0000"));
  EXPECT_EQ(setting_config(SettingValue(true)), Config(true));
}

TEST(StoredPortTest, OneReadingForEveryUse) {
  struct Case {
    Config stored;
    std::string port;
    bool automatic;
  };
  // The port keeps its stored spelling, a number becomes text and null becomes empty. The
  // automatic check ignores case but wants the whole word, so "auto" counts and "AUTOMATIC" does
  // not.
  const Case cases[] = {{"AUTO", "AUTO", true},
                        {"auto", "auto", true},
                        {"com7", "com7", false},
                        {"", "", false},
                        {nullptr, "", false},
                        {5, "5", false},
                        {"AUTOMATIC", "AUTOMATIC", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.dump());
    SharedConfig config(Config{{"port", c.stored}}, [](const Config&) { return true; });
    EXPECT_EQ(stored_port(config), c.port);
    EXPECT_EQ(is_auto_port(stored_port(config)), c.automatic);
  }
  // A missing key differs from a stored null: it means "AUTO", while null reads as an empty port
  // that is not automatic.
  SharedConfig missing(Config::object(), [](const Config&) { return true; });
  EXPECT_EQ(stored_port(missing), "AUTO");
}

}  // namespace
}  // namespace pelorin
