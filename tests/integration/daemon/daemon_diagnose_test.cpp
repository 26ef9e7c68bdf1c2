// pelorin-daemon --diagnose against real peers: a pty board, PulseAudio on a null sink, a
// private session bus with a scripted MPRIS player, and a local HTTP server for the services.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "daemon_process.h"
#include "integration/media/peers.h"
#include "integration/weather/local_server.h"
#include "platform/serial_port.h"
#include "virtual_board.h"

namespace pelorin::testing {
namespace {

namespace fs = std::filesystem;
using board::BoardOptions;
using board::VirtualBoard;

// Generous: the report itself bounds every wait to a few seconds.
constexpr double REPORT_TIMEOUT_SECONDS = 30.0;
// A report whose services hang must still end well before this (each check gives up after 3 s).
constexpr double HUNG_SERVICE_BOUND_SECONDS = 15.0;

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

class DaemonDiagnoseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(DaemonProcess::binary())) {
      GTEST_SKIP() << "pelorin-daemon is not built at " << DaemonProcess::binary();
    }
    _dir = make_temp_dir("daemon-diagnose");
    home = _dir / "home";
    environment = hermetic_environment(home);
    // No session bus or sound server of the user's: only the ones a test starts.
    fs::create_directories(_dir / "runtime");
    environment["XDG_RUNTIME_DIR"] = (_dir / "runtime").string();
    environment["PULSE_SERVER"] = "";
    environment["DBUS_SESSION_BUS_ADDRESS"] = "";
    BoardOptions options;
    options.link_path = (_dir / "board").string();
    board = std::make_unique<VirtualBoard>(options);
    board->start();
  }
  void TearDown() override {
    daemon.reset();
    board.reset();
    std::error_code ignored;
    fs::remove_all(_dir, ignored);
  }

  void write_settings(const std::string& text) const {
    // Where the daemon looks in this environment (APPDATA is set, as on Windows).
    const fs::path folder = fs::path(environment.at("APPDATA")) / "Pelorin";
    fs::create_directories(folder);
    std::ofstream(folder / "config.json", std::ios::binary) << text;
  }

  // Runs the report to its end; the exit status.
  int run_report(double timeout_seconds = REPORT_TIMEOUT_SECONDS) {
    daemon = std::make_unique<DaemonProcess>(
        std::vector<std::string>{"--diagnose", "--port", *board_link()}, environment);
    const auto status = daemon->wait_exit(timeout_seconds);
    EXPECT_TRUE(status.has_value()) << "the report did not end\n" << daemon->output();
    return status.value_or(-1);
  }

  std::optional<std::string> board_link() const { return (_dir / "board").string(); }

  bool has_line(const std::string& line) const {
    for (const auto& seen : daemon->lines()) {
      if (seen == line) {
        return true;
      }
    }
    return false;
  }

  // The board was never opened: it saw no host and received nothing.
  void expect_board_untouched() const {
    EXPECT_FALSE(board->host_connected());
    EXPECT_TRUE(board->received().empty()) << board->received().size() << " lines reached it";
  }

  fs::path home;
  std::map<std::string, std::string> environment;
  std::unique_ptr<VirtualBoard> board;
  std::unique_ptr<DaemonProcess> daemon;

 private:
  fs::path _dir;
};

TEST_F(DaemonDiagnoseTest, ReportShowsWhatEachPeerSaysAndNeverOpensThePort) {
  PulseServer pulse;
  if (!pulse.started()) {
    GTEST_SKIP() << "no PulseAudio: " << pulse.why_not();
  }
  SessionBus bus;
  if (!bus.started()) {
    GTEST_SKIP() << "no dbus-daemon: " << bus.why_not();
  }
  ScriptedPlayer player(bus, "diagnosed", R"({"status": "Playing", "title": "Tone"})");
  ASSERT_TRUE(player.started());
  test::LocalServer server;
  ASSERT_TRUE(server.ok());
  server.route_text("/v1/forecast", R"({"current": {}})");
  server.route_text("/v1/ip/geo.json", R"({"latitude": "1.0", "longitude": "2.0"})");
  environment["PULSE_SERVER"] = env_or_empty("PULSE_SERVER");
  environment["DBUS_SESSION_BUS_ADDRESS"] = env_or_empty("DBUS_SESSION_BUS_ADDRESS");
  environment["PELORIN_FORECAST_BASE_URL"] = server.base_url();
  environment["PELORIN_GEOLOCATION_BASE_URL"] = server.base_url();
  write_settings(
      R"({"port": "AUTO", "weather_city": "Springfield, Illinois", "weather_lat": 39.7817,)"
      R"( "weather_lon": -89.6501})");

  ASSERT_EQ(run_report(), 0) << daemon->output();
  const std::string output = daemon->output();

  EXPECT_TRUE(has_line("  pelorin-daemon 0.1.1")) << output;
  EXPECT_TRUE(has_line("  expects board firmware: 0.1.1")) << output;
  // The sink that the server has as its default, by its name.
  EXPECT_TRUE(has_line("  default output: pelorin_test (Null Output)")) << output;
  EXPECT_NE(output.find("  server: pulseaudio "), std::string::npos) << output;
  EXPECT_TRUE(has_line("  volume: " + std::to_string(pulse.volume_percent()) +
                       " %, muted: " + (pulse.muted() ? "yes" : "no")))
      << output;
  EXPECT_TRUE(has_line("  org.mpris.MediaPlayer2.diagnosed: Playing")) << output;
  EXPECT_TRUE(has_line("  forecast (" + server.base_url() + "): HTTP 200")) << output;
  EXPECT_TRUE(has_line("  geolocation (" + server.base_url() + "): HTTP 200")) << output;
  EXPECT_EQ(server.seen("/v1/forecast").size(), 1u);
  EXPECT_EQ(server.seen("/v1/ip/geo.json").size(), 1u);

  // The ports are those the enumerator lists; the pty, named with --port, is looked at without
  // being opened.
  for (const auto& port : platform::make_port_enumerator()->list_ports()) {
    EXPECT_TRUE(has_line("  " + port.device)) << port.device << "\n" << output;
  }
  const auto lines = daemon->lines();
  const auto named = std::find(lines.begin(), lines.end(),
                               "  " + *board_link() + " (named with --port, not listed)");
  ASSERT_NE(named, lines.end()) << output;
  ASSERT_GE(std::distance(named, lines.end()), 3) << output;
  EXPECT_EQ(named[1].rfind("    node: c", 0), 0u) << output;
  EXPECT_EQ(
      named[2],
      "    access: this user may open it for reading and writing (checked without opening it)")
      << output;
  expect_board_untouched();

  EXPECT_TRUE(has_line("  file: parses")) << output;
  EXPECT_TRUE(has_line("  weather city: set (value not shown)")) << output;
  EXPECT_TRUE(has_line("  weather coordinates: set (values not shown)")) << output;
  for (const char* personal : {"Springfield", "39.78", "89.65"}) {
    EXPECT_EQ(output.find(personal), std::string::npos) << personal << "\n" << output;
  }
  EXPECT_NE(output.find("[Sensors"), std::string::npos) << output;
  // The output was read to its end: the settings section closes the report.
  EXPECT_EQ(daemon->lines().back(), "  weather coordinates: set (values not shown)") << output;
}

TEST_F(DaemonDiagnoseTest, UnreachableServicesAndBrokenSettingsAreReportedWithoutWaiting) {
  test::LocalServer server;
  ASSERT_TRUE(server.ok());
  // The geolocation service accepts the request and never answers; the forecast service is a
  // closed port.
  auto& gate = server.release_gate();
  server.route("/v1/ip/geo.json", [&gate](const httplib::Request&, httplib::Response& res) {
    gate.wait(60);
    res.set_content("{}", "application/json");
  });
  environment["PELORIN_FORECAST_BASE_URL"] = "http://127.0.0.1:9";
  environment["PELORIN_GEOLOCATION_BASE_URL"] = server.base_url();
  write_settings("{\"port\": \"AUTO\",");

  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(run_report(HUNG_SERVICE_BOUND_SECONDS), 0) << daemon->output();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::cout << "report with a hung service took " << took.count() << " s\n";
  const std::string output = daemon->output();

  bool forecast_error = false;
  bool geolocation_error = false;
  for (const auto& line : daemon->lines()) {
    forecast_error |=
        line.rfind("  forecast (http://127.0.0.1:9): no answer: ", 0) == 0 &&
        line.size() > std::string("  forecast (http://127.0.0.1:9): no answer: ").size();
    geolocation_error |=
        line.rfind("  geolocation (" + server.base_url() + "): no answer: ", 0) == 0;
  }
  EXPECT_TRUE(forecast_error) << output;
  EXPECT_TRUE(geolocation_error) << output;
  EXPECT_TRUE(server.wait_for_requests("/v1/ip/geo.json", 1, 1));

  bool broken = false;
  for (const auto& line : daemon->lines()) {
    broken |= line.rfind("  file: does NOT parse, the defaults are in use: ", 0) == 0;
  }
  EXPECT_TRUE(broken) << output;
  EXPECT_EQ(output.find("weather city:"), std::string::npos) << output;
  // Without a bus or a sound server, the sections say why.
  EXPECT_NE(output.find("[Audio]\n  not reachable: "), std::string::npos) << output;
  EXPECT_NE(output.find("[Media players]\n  none listed: "), std::string::npos) << output;
  expect_board_untouched();
  EXPECT_EQ(daemon->lines().back().rfind("  file: does NOT parse", 0), 0u) << output;
}

}  // namespace
}  // namespace pelorin::testing
