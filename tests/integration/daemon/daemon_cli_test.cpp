// The daemon's command line and its stop by SIGTERM, as a service manager sends it.
#include <gtest/gtest.h>

#include <filesystem>

#include "daemon_fixture.h"
#include "version.h"

namespace pelorin::testing {
namespace {

using DaemonCliTest = DaemonFixture;

TEST_F(DaemonCliTest, VersionHelpAndUsageErrors) {
  // One text per case, so --help is listed, and run, twice to check two texts.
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
    // Passes the arguments exactly as listed, without the --port that start_daemon() with no
    // arguments adds; no board is started either.
    start_daemon(c.args);
    const auto status = daemon->wait_exit(START_TIMEOUT_SECONDS);
    // A timeout ends the whole test here, because *status below needs a value.
    ASSERT_TRUE(status.has_value()) << c.args.front();
    EXPECT_EQ(*status, c.status) << c.args.front() << "\n" << daemon->output();
    EXPECT_NE(daemon->output().find(c.text), std::string::npos) << c.args.front() << "\n"
                                                                << daemon->output();
    // Nothing starts: no sampler, no port.
    EXPECT_EQ(daemon->count("Using "), 0u) << daemon->output();
  }
}

TEST_F(DaemonCliTest, TerminateStopsASessionAsCtrlCDoes) {
  start_board(2);
  start_daemon();
  // Waiting for the connection makes the signal arrive during a session, not during startup.
  ASSERT_TRUE(daemon->wait_for_output("Connected to ESP32...", START_TIMEOUT_SECONDS))
      << daemon->output();
  daemon->terminate();
  // Not expect_orderly_stop(), which would send an interrupt first and hide a SIGTERM that had no
  // effect.
  expect_stopped();
}

}  // namespace
}  // namespace pelorin::testing
