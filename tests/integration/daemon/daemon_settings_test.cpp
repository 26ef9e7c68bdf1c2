// The real pelorin-daemon pushes the stored device settings to the virtual board over a real
// pseudo-terminal: after its greeting and after every REQ:INIT of the board.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_fixture.h"
#include "virtual_board.h"

namespace pelorin::testing {
namespace {

using board::HostLineKind;
using board::ReceivedLine;

class DaemonSettingsTest : public DaemonFixture {
 protected:
  // APPDATA points into the private home, so this is the file the daemon reads.
  std::filesystem::path settings_file() const {
    return dir() / "home" / ".config" / "Pelorin" / "config.json";
  }
  void write_settings(const nlohmann::json& settings) const {
    std::filesystem::create_directories(settings_file().parent_path());
    std::ofstream(settings_file()) << settings.dump();
  }
  nlohmann::json saved_settings() const {
    std::ifstream in(settings_file());
    return nlohmann::json::parse(in);
  }

  std::vector<ReceivedLine> device_commands() const {
    std::vector<ReceivedLine> out;
    for (const auto& line : board->received()) {
      if (line.kind == HostLineKind::device_command) {
        out.push_back(line);
      }
    }
    return out;
  }
  bool wait_for_commands(std::size_t count, double timeout) const {
    return board->wait_until(
        [count](const std::vector<ReceivedLine>& lines) {
          return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](auto& l) {
                   return l.kind == HostLineKind::device_command;
                 })) >= count;
        },
        timeout);
  }

  // Every received line from the greetings (HOST:HELLO) and the device commands, in order:
  // "HELLO" for a greeting, the text for a command.
  std::vector<std::string> greetings_and_commands() const {
    std::vector<std::string> out;
    for (const auto& line : board->received()) {
      if (line.kind == HostLineKind::hello) {
        out.emplace_back("HELLO");
      } else if (line.kind == HostLineKind::device_command) {
        out.push_back(line.text);
      }
    }
    return out;
  }
};

std::vector<std::string> set_of(int interval_ms, const std::string& rest_brightness,
                                const std::string& bg) {
  return {"DEMO:INTERVAL:" + std::to_string(interval_ms),
          "SET:BRIGHTNESS:" + rest_brightness,
          "SET:BG_COLOR:" + bg,
          "SET:LED_COLOR:#FFFFFF",
          "SET:SAVE_LOGS:1",
          "SET:ROTATE_180:0"};
}

// A board that boots later than the settle (2 s here) gets the settings after the greeting
// and again after its own REQ:INIT; a reset while the port stays open (REQ:INIT again) gets
// them once more. Each time one set, after the greeting that answers.
TEST_F(DaemonSettingsTest, StoredSettingsFollowTheGreetingAndEveryInit) {
  write_settings({{"demo_interval", 2000}, {"brightness", 40}, {"bg_color", "#112233"}});
  start_board(1, 2.0);
  start_daemon();
  const std::vector<std::string> six = set_of(2000, "40", "#112233");
  ASSERT_TRUE(wait_for_commands(12, START_TIMEOUT_SECONDS)) << daemon->output();
  board->send("REQ:INIT\n");
  ASSERT_TRUE(wait_for_commands(18, 10.0)) << daemon->output();
  // Whatever might still come would come within a pass or two.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  std::vector<std::string> expected;
  for (int greeting = 0; greeting < 3; ++greeting) {
    expected.emplace_back("HELLO");
    expected.insert(expected.end(), six.begin(), six.end());
  }
  EXPECT_EQ(greetings_and_commands(), expected) << daemon->output();
  EXPECT_EQ(daemon->count("Device settings pushed at connect and at every REQ:INIT: "
                          "DEMO:INTERVAL:2000, SET:BRIGHTNESS:40, SET:BG_COLOR:#112233, "
                          "SET:LED_COLOR:#FFFFFF, SET:SAVE_LOGS:1, SET:ROTATE_180:0"),
            1u)
      << daemon->output();
  for (const auto& violation : board->summary().violations) {
    ADD_FAILURE() << "grammar: " << violation;
  }
  expect_orderly_stop();
}

// The board's own demo interval of 500 ms is kept as it is: pushed back after its next
// REQ:INIT, saved, and pushed at the next start, not refused for the default.
TEST_F(DaemonSettingsTest, BoardReportedIntervalGoesBackAsItIs) {
  start_board(1);
  start_daemon();
  ASSERT_TRUE(wait_for_commands(6, START_TIMEOUT_SECONDS)) << daemon->output();
  EXPECT_EQ(device_commands().front().text, "DEMO:INTERVAL:5000");
  const std::size_t before = device_commands().size();
  board->send("DBG:DEMO_INTERVAL=500\nREQ:INIT\n");
  ASSERT_TRUE(wait_for_commands(before + 6, 10.0)) << daemon->output();
  const auto commands = device_commands();
  std::vector<std::string> last_set;
  for (std::size_t i = before; i < before + 6; ++i) {
    last_set.push_back(commands[i].text);
  }
  EXPECT_EQ(last_set, set_of(500, "100", "#000000"));
  expect_orderly_stop();
  EXPECT_EQ(saved_settings()["demo_interval"], 500);

  board.reset();
  start_board(1);
  start_daemon();
  ASSERT_TRUE(wait_for_commands(6, START_TIMEOUT_SECONDS)) << daemon->output();
  EXPECT_EQ(device_commands().front().text, "DEMO:INTERVAL:500");
  EXPECT_EQ(daemon->count("Device settings pushed at connect and at every REQ:INIT: "
                          "DEMO:INTERVAL:500, SET:BRIGHTNESS:100, SET:BG_COLOR:#000000, "
                          "SET:LED_COLOR:#FFFFFF, SET:SAVE_LOGS:1, SET:ROTATE_180:0"),
            1u)
      << daemon->output();
  EXPECT_EQ(daemon->count("Ignoring the stored demo_interval 500: "), 0u);
  expect_orderly_stop();
}

// estimate_temps from the settings file, as the tray reads it; no flag needed.
TEST_F(DaemonSettingsTest, StoredEstimateTempsIsUsed) {
  write_settings({{"estimate_temps", true}});
  start_board(4);
  start_daemon();
  ASSERT_TRUE(board->wait_until(
      [](const std::vector<ReceivedLine>& lines) {
        return std::count_if(lines.begin(), lines.end(),
                             [](auto& l) { return l.kind == HostLineKind::temp; }) >= 2;
      },
      START_TIMEOUT_SECONDS))
      << daemon->output();
  for (const auto& line : board->received()) {
    if (line.kind != HostLineKind::temp) {
      continue;
    }
    const auto fields = board::split_fields(std::string_view(line.text).substr(5), ',');
    ASSERT_EQ(fields.size(), 4u) << line.text;
    EXPECT_NE(fields[0], "-1") << line.text;
    EXPECT_NE(fields[2], "-1") << line.text;
    EXPECT_NE(fields[3], "-1") << line.text;
  }
  EXPECT_EQ(daemon->count("  Missing values are reported as N/A on the device."), 0u)
      << daemon->output();
  expect_orderly_stop();
}

// The daemon has no menu: a failed weather location says how to set the city in the file.
TEST_F(DaemonSettingsTest, WeatherHintNamesTheSettingsFile) {
  start_board(1);
  start_daemon();
  const std::string hint = " Set \"weather_city\" in " + settings_file().string() +
                           " and restart pelorin-daemon to enter a city.";
  ASSERT_TRUE(daemon->wait_for_output(hint, START_TIMEOUT_SECONDS)) << daemon->output();
  expect_orderly_stop();
  EXPECT_EQ(daemon->output().find("Device Settings"), std::string::npos) << daemon->output();
}

}  // namespace
}  // namespace pelorin::testing
