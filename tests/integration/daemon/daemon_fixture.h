#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "daemon_process.h"
#include "integration/media/peers.h"
#include "virtual_board.h"

namespace pelorin::testing {

// Generous margins: the machine may be loaded and the daemon may run under a sanitizer.
inline constexpr double START_TIMEOUT_SECONDS = 20.0;

// The real daemon and a virtual board on a pseudo-terminal, each in a private folder.
class DaemonFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(DaemonProcess::binary())) << DaemonProcess::binary();
    _dir = make_temp_dir("daemon");
    link = (_dir / "board").string();
  }
  void TearDown() override {
    daemon.reset();
    board.reset();
    std::error_code ignored;
    std::filesystem::remove_all(_dir, ignored);
  }

  void start_board(int screen_id, double boot_seconds = 0.3) {
    board::BoardOptions options;
    options.link_path = link;
    options.screen_id = screen_id;
    options.boot_seconds = boot_seconds;
    board = std::make_unique<board::VirtualBoard>(options);
    board->start();
  }

  void start_daemon() { start_daemon(std::vector<std::string>{"--port", link}); }
  void start_daemon(const std::vector<std::string>& args) {
    daemon = std::make_unique<DaemonProcess>(args, hermetic_environment(_dir / "home"));
  }

  bool has_line(const std::string& text) const {
    for (const auto& line : daemon->lines()) {
      if (line == text) {
        return true;
      }
    }
    return false;
  }

  // Ctrl-C: an empty line and "Stopping." end the output, with status 0.
  void expect_orderly_stop() {
    daemon->interrupt();
    expect_stopped();
  }
  // The same end after whatever signal was sent.
  void expect_stopped() {
    const auto status = daemon->wait_exit(START_TIMEOUT_SECONDS);
    ASSERT_TRUE(status.has_value()) << "no exit after the signal\n" << daemon->output();
    EXPECT_EQ(*status, 0) << daemon->output();
    const auto lines = daemon->lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "Stopping.") << daemon->output();
    EXPECT_EQ(lines[lines.size() - 2], "") << daemon->output();
  }

  const std::filesystem::path& dir() const { return _dir; }

  std::string link;
  std::unique_ptr<board::VirtualBoard> board;
  std::unique_ptr<DaemonProcess> daemon;

 private:
  std::filesystem::path _dir;
};

}  // namespace pelorin::testing
