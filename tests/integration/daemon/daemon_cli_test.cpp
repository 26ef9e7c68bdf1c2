// The daemon's command line and its stop by SIGTERM, as a service manager sends it.
#include <gtest/gtest.h>

#include <filesystem>

#include "daemon_process.h"
#include "integration/media/peers.h"
#include "version.h"
#include "virtual_board.h"

namespace pelorin::testing {
namespace {

namespace fs = std::filesystem;

constexpr double EXIT_TIMEOUT_SECONDS = 20.0;

class DaemonCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(DaemonProcess::binary())) << DaemonProcess::binary();
    _dir = make_temp_dir("daemon-cli");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(_dir, ignored);
  }

  std::unique_ptr<DaemonProcess> run(const std::vector<std::string>& args) {
    return std::make_unique<DaemonProcess>(args, hermetic_environment(_dir / "home"));
  }

  fs::path _dir;
};

TEST_F(DaemonCliTest, VersionHelpAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"--version"}, 0, std::string("pelorin-daemon ") + HOST_VERSION},
      {{"--help"}, 0, "Q9 Pelorin host daemon"},
      {{"--help"}, 0, "--estimate-temps"},
      {{"--bogus"}, 2, "The following argument was not expected: --bogus"},
      {{"--port"}, 2, "--port: 1 required TEXT missing"},
      {{"extra"}, 2, "The following argument was not expected: extra"},
  };
  for (const auto& c : cases) {
    auto daemon = run(c.args);
    const auto status = daemon->wait_exit(EXIT_TIMEOUT_SECONDS);
    ASSERT_TRUE(status.has_value()) << c.args.front();
    EXPECT_EQ(*status, c.status) << c.args.front() << "\n" << daemon->output();
    EXPECT_NE(daemon->output().find(c.text), std::string::npos) << c.args.front() << "\n"
                                                                << daemon->output();
    // Nothing starts: no sampler, no port.
    EXPECT_EQ(daemon->count("Using "), 0u) << daemon->output();
  }
}

TEST_F(DaemonCliTest, TerminateStopsASessionAsCtrlCDoes) {
  board::BoardOptions options;
  options.link_path = (_dir / "board").string();
  options.screen_id = 2;
  board::VirtualBoard board(options);
  board.start();
  auto daemon = run({"--port", *options.link_path});
  ASSERT_TRUE(daemon->wait_for_output("Connected to ESP32...", EXIT_TIMEOUT_SECONDS))
      << daemon->output();
  daemon->terminate();
  const auto status = daemon->wait_exit(EXIT_TIMEOUT_SECONDS);
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM\n" << daemon->output();
  EXPECT_EQ(*status, 0) << daemon->output();
  const auto lines = daemon->lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "Stopping.") << daemon->output();
  EXPECT_EQ(lines[lines.size() - 2], "") << daemon->output();
}

}  // namespace
}  // namespace pelorin::testing
