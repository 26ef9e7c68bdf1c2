// The real pelorin where there is no tray host, under a private X server: it shows its window,
// moves into a tray host (trayer) once one starts and shows the window again when the host
// goes. And its command line, answered without any display.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/tray/tray_process_support.h"
#include "integration/tray_fallback/child_process.h"
#include "unit/tray/tray_test_support.h"

namespace pelorin {
namespace {

using testing::ChildProcess;
using testing::pelorin_binary;
using testing::read_file;
using testing::run_tool;

const std::string NO_TRAY_LINE = "No system tray available: showing the Pelorin window instead.";
const std::string TRAY_LINE = "System tray available: the icon is in the tray.";

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

// Asks until the condition holds or the time is up; the condition's own checks are slow enough
// (each runs an X client) that a short pause between them suffices.
bool eventually(const std::function<bool()>& condition, double seconds = 30.0) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return condition();
}

// A private HOME, data folder and runtime directory, a port setting that names no device, and
// the web services on a closed local port: no display unless the test adds one.
class TrayFallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(pelorin_binary())) {
      GTEST_SKIP() << "pelorin is not built (needs Qt 6)";
    }
    env = testing::hermetic_tray_environment(dir.path(), (dir.path() / "no-board").string());
  }

  std::unique_ptr<ChildProcess> start_pelorin(std::vector<std::string> args = {}) {
    args.insert(args.begin(), pelorin_binary().string());
    return std::make_unique<ChildProcess>(args, env);
  }
  std::string log() { return read_file(testing::tray_log_path(dir.path())); }
  bool wait_log(const std::string& text, std::size_t times = 1, double seconds = 30.0) {
    return eventually([&] { return count(log(), text) >= times; }, seconds);
  }

  test::TempDir dir;
  std::vector<std::string> env;
};

// --help and --version are answered before Qt starts, so no display is needed; a wrong option
// is a usage error. Qt's own options are set aside for Qt.
TEST_F(TrayFallbackTest, CommandLineWithoutADisplay) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> out_parts;  // empty: no standard output at all
    std::string err_part;                // empty: no standard error at all
  };
  const std::vector<Case> cases = {
      {{"--version"}, 0, {"pelorin 0.1.1\n"}, ""},
      {{"-platform", "offscreen", "--version"}, 0, {"pelorin 0.1.1\n"}, ""},
      {{"--help"}, 0, {"Usage: pelorin [OPTIONS]", "--help", "--version", "-platform NAME"}, ""},
      {{"-h"}, 0, {"Usage: pelorin [OPTIONS]"}, ""},
      {{"--bogus"}, 2, {}, "The following argument was not expected: --bogus"},
      {{"-x"}, 2, {}, "The following argument was not expected: -x"},
      {{"stray"}, 2, {}, "The following argument was not expected: stray"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& arg : c.args) {
      shown += " " + arg;
    }
    SCOPED_TRACE("pelorin" + shown);
    auto pelorin = start_pelorin(c.args);
    const std::optional<int> status = pelorin->wait_exit(20.0);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_EQ(*status, c.status) << pelorin->err();
    if (c.out_parts.empty()) {
      EXPECT_EQ(pelorin->out(), "");
    }
    for (const std::string& part : c.out_parts) {
      EXPECT_NE(pelorin->out().find(part), std::string::npos) << pelorin->out();
    }
    if (c.args == std::vector<std::string>{"--version"}) {
      EXPECT_EQ(pelorin->out(), "pelorin 0.1.1\n");
    }
    if (c.err_part.empty()) {
      EXPECT_EQ(pelorin->err(), "");
    } else {
      EXPECT_NE(pelorin->err().find(c.err_part), std::string::npos) << pelorin->err();
      EXPECT_NE(pelorin->err().find("Run with --help for more information."), std::string::npos);
    }
    // Nothing else ran: no log file was begun.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "appdata/Pelorin/pelorin.log"));
  }
}

// "-platform offscreen" reaches Qt: without a display the program runs instead of aborting.
TEST_F(TrayFallbackTest, QtOptionsReachQt) {
  auto pelorin = start_pelorin({"-platform", "offscreen"});
  ASSERT_TRUE(wait_log("Starting Pelorin background daemon...")) << pelorin->err() << log();
  EXPECT_TRUE(wait_log(NO_TRAY_LINE)) << log();
  pelorin->send_signal(SIGINT);
  const std::optional<int> status = pelorin->wait_exit(20.0);
  ASSERT_TRUE(status.has_value()) << "still running after Ctrl-C";
  EXPECT_EQ(*status, 0) << pelorin->err();
}

// A private X server on a display number of its own choosing.
class XServer {
 public:
  explicit XServer(const std::vector<std::string>& env)
      : _process({"Xvfb", "-displayfd", "1", "-screen", "0", "1024x600x24", "-nolisten", "tcp"},
                 env) {
    if (const std::optional<std::string> number = _process.wait_for_line(30.0)) {
      _display = ":" + *number;
    }
  }
  // Empty when the server did not start.
  const std::string& display() const { return _display; }
  std::string log() const { return _process.err(); }

 private:
  ChildProcess _process;
  std::string _display;
};

class TrayFallbackOnXTest : public TrayFallbackTest {
 protected:
  void SetUp() override {
    TrayFallbackTest::SetUp();
    if (IsSkipped()) {
      return;
    }
    for (const char* tool : {"Xvfb", "trayer", "xdotool", "xwininfo"}) {
      if (run_tool({"sh", "-c", std::string("command -v ") + tool}, env).status != 0) {
        GTEST_SKIP() << tool << " is missing (scripts/deps/test/tray.txt lists it)";
      }
    }
    server = std::make_unique<XServer>(env);
    ASSERT_FALSE(server->display().empty()) << server->log();
    x_env = env;
    x_env.push_back("DISPLAY=" + server->display());
  }
  void TearDown() override {
    trayer.reset();
    pelorin.reset();
    server.reset();
  }

  std::vector<std::string> lines(const std::vector<std::string>& argv) {
    std::vector<std::string> result;
    std::istringstream out(run_tool(argv, x_env).out);
    for (std::string line; std::getline(out, line);) {
      if (!line.empty()) {
        result.push_back(line);
      }
    }
    return result;
  }
  // The mapped windows titled exactly "Pelorin".
  std::vector<std::string> visible_pelorin_windows() {
    return lines({"xdotool", "search", "--all", "--onlyvisible", "--name", "^Pelorin$"});
  }
  bool window_visible(const std::string& id) {
    for (const std::string& shown : visible_pelorin_windows()) {
      if (shown == id) {
        return true;
      }
    }
    return false;
  }
  // Whether a window of pelorin sits inside trayer's panel: the icon is docked.
  bool icon_docked() {
    const std::vector<std::string> panels =
        lines({"xdotool", "search", "--all", "--pid", std::to_string(trayer->pid()), "--name",
               "^panel$"});
    if (panels.empty()) {
      return false;
    }
    const std::string tree = run_tool({"xwininfo", "-tree", "-id", panels[0]}, x_env).out;
    for (const std::string& id :
         lines({"xdotool", "search", "--pid", std::to_string(pelorin->pid())})) {
      char hex[32];
      std::snprintf(hex, sizeof hex, "0x%lx ", std::stoul(id));
      if (tree.find(hex) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  void start_trayer() {
    trayer = std::make_unique<ChildProcess>(
        std::vector<std::string>{"trayer", "--edge", "top", "--align", "right", "--widthtype",
                                 "request", "--height", "40", "--transparent", "false",
                                 "--SetDockType", "true"},
        x_env);
  }

  std::unique_ptr<XServer> server;
  std::vector<std::string> x_env;
  std::unique_ptr<ChildProcess> pelorin;
  std::unique_ptr<ChildProcess> trayer;
};

TEST_F(TrayFallbackOnXTest, WindowUntilATrayHostComesAndAfterItGoes) {
  pelorin =
      std::make_unique<ChildProcess>(std::vector<std::string>{pelorin_binary().string()}, x_env);

  // No tray host: the window titled "Pelorin" is mapped.
  std::string window;
  ASSERT_TRUE(eventually([&] {
    const std::vector<std::string> shown = visible_pelorin_windows();
    if (shown.size() == 1) {
      window = shown[0];
    }
    return !window.empty();
  })) << pelorin->err()
      << log();
  EXPECT_EQ(run_tool({"xdotool", "getwindowpid", window}, x_env).out,
            std::to_string(pelorin->pid()) + "\n");
  ASSERT_TRUE(wait_log(NO_TRAY_LINE)) << log();

  // A tray host starts: the icon docks into it and the window is unmapped.
  start_trayer();
  EXPECT_TRUE(eventually([&] { return icon_docked(); })) << trayer->err() << log();
  EXPECT_TRUE(eventually([&] { return !window_visible(window); })) << log();
  EXPECT_TRUE(wait_log(TRAY_LINE)) << log();

  // The host goes: the window is mapped again.
  trayer->send_signal(SIGTERM);
  ASSERT_TRUE(trayer->wait_exit(20.0).has_value());
  EXPECT_TRUE(eventually([&] { return window_visible(window); })) << log();
  EXPECT_TRUE(wait_log(NO_TRAY_LINE, 2)) << log();
  EXPECT_EQ(count(log(), TRAY_LINE), 1u) << log();

  pelorin->send_signal(SIGINT);
  const std::optional<int> status = pelorin->wait_exit(20.0);
  ASSERT_TRUE(status.has_value()) << "still running after Ctrl-C";
  EXPECT_EQ(*status, 0) << pelorin->err();
  EXPECT_EQ(count(log(), NO_TRAY_LINE), 2u) << log();
}

}  // namespace
}  // namespace pelorin
