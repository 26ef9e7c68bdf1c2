#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "config_mgr/device_settings.h"
#include "config_mgr/host_settings.h"
#include "support/line_capture.h"

namespace pelorin {
namespace {

struct SettingCase {
  DeviceSetting setting;
  SettingValue fallback;
  std::string default_line;
  std::vector<std::pair<Config, SettingValue>> accepted;  // stored value, value kept
  std::vector<Config> refused;
};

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
    test::LineCapture lines;
    SharedConfig config(Config{{std::string(setting.key), stored}},
                        [](const Config&) { return true; });
    EXPECT_EQ(read_setting(config, setting), kept);
    EXPECT_TRUE(lines.lines().empty());
  }
  for (const Config& stored : c.refused) {
    SCOPED_TRACE("refused " + stored.dump());
    EXPECT_EQ(accepted_value(setting, stored), std::nullopt);
    test::LineCapture lines;
    SharedConfig config(Config{{std::string(setting.key), stored}},
                        [](const Config&) { return true; });
    EXPECT_EQ(read_setting(config, setting), c.fallback);
    ASSERT_EQ(lines.lines().size(), 1U);
    EXPECT_EQ(lines.lines()[0].rfind("Ignoring the stored " + std::string(setting.key) + " ", 0),
              0U);
    EXPECT_NE(lines.lines()[0].find("; using " + setting_text(c.fallback)), std::string::npos);
  }
  test::LineCapture lines;
  SharedConfig empty(Config::object(), [](const Config&) { return true; });
  EXPECT_EQ(read_setting(empty, setting), c.fallback);  // a missing key is no news
  EXPECT_TRUE(lines.lines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SettingDescriptorTest,
    ::testing::Values(
        SettingCase{DeviceSetting::demo_interval,
                    5000,
                    "DEMO:INTERVAL:5000",
                    // What a board may report is kept as it is, 500 ms or a day.
                    {{1000, 1000},
                     {1, 1},
                     {500, 500},
                     {999, 999},
                     {3600001, 3600001},
                     {86400000, 86400000},
                     {2147483647, 2147483647},
                     {"2500", 2500},
                     {1000.7, 1000}},
                    {0, -1, -5000, 2147483648LL, "fast", nullptr, 1e12}},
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
    EXPECT_EQ(static_cast<std::size_t>(DEVICE_SETTINGS[i].id), i);
    commands.emplace_back(DEVICE_SETTINGS[i].command);
  }
  EXPECT_EQ(commands,
            (std::vector<std::string>{"DEMO:INTERVAL:", "SET:BRIGHTNESS:", "SET:BG_COLOR:",
                                      "SET:LED_COLOR:", "SET:SAVE_LOGS:", "SET:ROTATE_180:"}));
  EXPECT_EQ(setting_line(descriptor_of(DeviceSetting::rotate_180), true), "SET:ROTATE_180:1");
  EXPECT_EQ(setting_config(SettingValue(80)), Config(80));
  EXPECT_EQ(setting_config(SettingValue(std::string("#FF0000"))), Config("#FF0000"));
  EXPECT_EQ(setting_config(SettingValue(true)), Config(true));
}

TEST(DeviceSettingsTest, ReadLinesAndSummaryFollowTheTable) {
  test::LineCapture lines;
  SharedConfig config(Config{{"demo_interval", 500},
                             {"brightness", 40},
                             {"bg_color", "#112233"},
                             {"led_color", "#abc"},
                             {"rotate_180", true}},
                      [](const Config&) { return true; });
  const DeviceSettingValues values = read_device_settings(config);
  const std::vector<std::string> expected = {"DEMO:INTERVAL:500",    "SET:BRIGHTNESS:40",
                                             "SET:BG_COLOR:#112233", "SET:LED_COLOR:#FFFFFF",
                                             "SET:SAVE_LOGS:0",      "SET:ROTATE_180:1"};
  EXPECT_EQ(device_setting_lines(values), expected);
  EXPECT_EQ(device_settings_summary(values),
            "DEMO:INTERVAL:500, SET:BRIGHTNESS:40, SET:BG_COLOR:#112233, SET:LED_COLOR:#FFFFFF, "
            "SET:SAVE_LOGS:0, SET:ROTATE_180:1");
  EXPECT_EQ(lines.starting_with("Ignoring the stored led_color \"#abc\""),
            std::vector<std::string>{
                "Ignoring the stored led_color \"#abc\": not a colour of \"#\" and six "
                "hexadecimal digits; using #FFFFFF"});
}

std::vector<std::string> drain(CommandQueue& queue) {
  std::vector<std::string> lines;
  while (auto line = queue.try_get()) {
    lines.push_back(*line);
  }
  return lines;
}

// At connect and at every REQ:INIT: a set that still waits in the queue is the one the board
// gets, never two in a row; once it was taken, the next push queues the values of that moment.
TEST(DeviceSettingsPushTest, OneSetWaitsAtATimeWithTheCurrentValues) {
  auto queue = std::make_shared<CommandQueue>();
  DeviceSettingValues values = {5000, 100,  std::string("#000000"), std::string("#FFFFFF"),
                                true, false};
  DeviceSettingsPush push(queue, [&values] { return values; });
  queue->put("GOTO:5");
  EXPECT_TRUE(push.push());
  EXPECT_FALSE(push.push());  // the first set still waits
  EXPECT_EQ(queue->size(), 7U);
  ASSERT_EQ(queue->try_get(), "GOTO:5");
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(queue->try_get().has_value());
  }
  EXPECT_FALSE(push.push());  // its last line is not out yet
  EXPECT_EQ(queue->try_get(), "SET:ROTATE_180:0");
  values[static_cast<std::size_t>(DeviceSetting::demo_interval)] = 500;
  EXPECT_TRUE(push.push());
  EXPECT_EQ(drain(*queue), (std::vector<std::string>{
                               "DEMO:INTERVAL:500", "SET:BRIGHTNESS:100", "SET:BG_COLOR:#000000",
                               "SET:LED_COLOR:#FFFFFF", "SET:SAVE_LOGS:1", "SET:ROTATE_180:0"}));
  push.push_now();
  push.push_now();  // asked for by hand: always
  EXPECT_EQ(queue->size(), 12U);
}

TEST(StoredEstimateTempsTest, TruthOfTheStoredValue) {
  const std::pair<Config, bool> cases[] = {{true, true}, {false, false}, {1, true},
                                           {0, false},   {"", false},    {"no", true}};
  for (const auto& [stored, on] : cases) {
    SCOPED_TRACE(stored.dump());
    SharedConfig config(Config{{"estimate_temps", stored}}, [](const Config&) { return true; });
    EXPECT_EQ(stored_estimate_temps(config), on);
  }
  SharedConfig missing(Config::object(), [](const Config&) { return true; });
  EXPECT_FALSE(stored_estimate_temps(missing));
}

TEST(StoredPortTest, OneReadingForEveryUse) {
  struct Case {
    Config stored;
    std::string port;
    bool automatic;
  };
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
  SharedConfig missing(Config::object(), [](const Config&) { return true; });
  EXPECT_EQ(stored_port(missing), "AUTO");
}

}  // namespace
}  // namespace pelorin
