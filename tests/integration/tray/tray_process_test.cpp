// The real pelorin executable on the offscreen platform: log file at start, one instance per
// session, and the second one giving way with status 0.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/tray/tray_process_support.h"
#include "unit/tray/tray_test_support.h"

// Starts the built tray program as child processes on a temporary directory and judges it by its
// log file and exit status. The fixture prepares one environment vector, and each spawn passes it
// on as it stands at that moment, so a test changes it before spawning. The children run on their
// own, so the tests poll the log for a known record before they act on it. Pids placed in the
// started list are ended and reaped in TearDown; a child that a test has already reaped must stay
// out of it.
extern char** environ;

namespace pelorin {
namespace {

using testing::pelorin_binary;
using testing::read_file;

class TrayProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(pelorin_binary())) {
      // The skip returns from SetUp and the test body does not run; TearDown still does, with no
      // pids to end.
      GTEST_SKIP() << "pelorin is not built (needs Qt 6)";
    }
    // The port is a path that the fixture does not create, so the tray starts without a board and
    // logs a lost serial link, which two tests wait for.
    env = testing::hermetic_tray_environment(dir.path(), (dir.path() / "no-board").string());
    env.push_back("QT_QPA_PLATFORM=offscreen");
  }
  void TearDown() override {
    // The wait blocks until each child is gone, so none of them still uses dir when the fixture's
    // members are destroyed after TearDown.
    for (pid_t pid : started) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }

  pid_t spawn() {
    const pid_t pid = testing::spawn_tray(env);
    EXPECT_GT(pid, 0);
    return pid;
  }

  // Gives the exit code, -1 when a signal ended the child, or nothing while it still runs. A value
  // means the child has been reaped, so its pid must not be signalled or waited for again. Time is
  // counted in sleeps of 0.05 s: 20.0 means about 400 polls.
  std::optional<int> wait_exit(pid_t pid, double seconds) {
    for (double t = 0; t < seconds; t += 0.05) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

  // Reads the whole log again at each poll; a file that does not exist yet reads as empty text. An
  // older record matches as well as a new one.
  bool wait_log(const std::string& text, double seconds) {
    for (double t = 0; t < seconds; t += 0.05) {
      if (read_file(log_path()).find(text) != std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::filesystem::path log_path() { return testing::tray_log_path(dir.path()); }

  test::TempDir dir;
  std::vector<std::string> env;
  std::vector<pid_t> started;
};

TEST_F(TrayProcessTest, SecondInstanceGivesWay) {
  const pid_t first = spawn();
  // Recorded before the first ASSERT, which would leave the test at once and the child running.
  started.push_back(first);
  // The second instance may start only after this record; otherwise the two could race for being
  // first.
  ASSERT_TRUE(wait_log("Starting Pelorin background daemon...", 20.0)) << read_file(log_path());
  EXPECT_TRUE(wait_log("Serial link lost on " + (dir.path() / "no-board").string(), 20.0));

  const pid_t second = spawn();
  // This wait reaps the second instance, which is why it is not in the started list.
  const std::optional<int> status = wait_exit(second, 20.0);
  ASSERT_TRUE(status.has_value()) << "the second instance kept running";
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(wait_log("Pelorin is already running in the background.", 5.0));
  EXPECT_EQ(::kill(first, 0), 0);  // the first keeps running
  // Signal 0 only asks whether the pid exists, which also holds for an ended child not yet reaped.
  // This wait tells the two apart.
  EXPECT_FALSE(wait_exit(first, 0.2).has_value());

  // Each record is one CR LF line with the time stamp.
  const std::string log = read_file(log_path());
  // Compares the first record break only: with CR at 60 and LF at 61, both sides are 61. A bare LF
  // before it makes the left side smaller, and a log with no break fails too, as npos + 1 is 0.
  EXPECT_EQ(log.find("\n["), log.find("\r\n[") + 1);
}

// The log stamps each record itself: the start line carries one stamp, not two.
TEST_F(TrayProcessTest, TheStartLineCarriesOneTimeStamp) {
  started.push_back(spawn());
  ASSERT_TRUE(wait_log("Starting Pelorin background daemon...", 20.0)) << read_file(log_path());
  const std::string log = read_file(log_path());
  const auto end = log.find("Starting Pelorin background daemon...\r\n");
  const auto start = log.rfind('\n', end);
  // Takes what precedes the message on its line; the first line of the log has no LF before it, so
  // it begins at 0. One stamp is 1 + 19 + 2 = 22 characters, with "] " at index 20; two would give
  // 44.
  const std::string record = log.substr(start == std::string::npos ? 0 : start + 1,
                                        end - (start == std::string::npos ? 0 : start + 1));
  ASSERT_EQ(record.size(), 22u) << record;  // "[YYYY-MM-DD HH:MM:SS] "
  EXPECT_EQ(record.front(), '[');
  EXPECT_EQ(record.substr(20), "] ");
}

// A settings file with a trailing comma is said at start, not only at the first save.
TEST_F(TrayProcessTest, AnUnreadableSettingsFileIsNamedInTheLogAtStart) {
  const auto config = dir.path() / "appdata/Pelorin/config.json";
  // Replaces the file SetUp wrote, and must do so before the spawn because the message is expected
  // at start.
  std::ofstream(config, std::ios::trunc) << "{\"weather_city\": \"Oslo\",}";
  started.push_back(spawn());
  ASSERT_TRUE(wait_log("Starting Pelorin background daemon...", 20.0)) << read_file(log_path());
  EXPECT_TRUE(wait_log("Settings file '" + config.string() + "' could not be read (", 10.0))
      << read_file(log_path());
  // The reason between the parentheses is not checked; the head and the tail of the message are
  // looked for separately.
  EXPECT_TRUE(wait_log("); the defaults are in use.\r\n", 1.0));
}

TEST_F(TrayProcessTest, AnotherLogonSessionRunsItsOwnInstance) {
  const pid_t first = spawn();
  started.push_back(first);
  ASSERT_TRUE(wait_log("Starting Pelorin background daemon...", 20.0));
  // Another logon session: its own runtime directory, so both run.
  std::filesystem::create_directories(dir.path() / "run2");
  std::filesystem::permissions(dir.path() / "run2", std::filesystem::perms::owner_all);
  for (auto& e : env) {
    // APPDATA stays the same, so both instances write to one log and the search at the end covers
    // both.
    if (e.rfind("XDG_RUNTIME_DIR=", 0) == 0)
      e = "XDG_RUNTIME_DIR=" + (dir.path() / "run2").string();
  }
  const pid_t other = spawn();
  started.push_back(other);
  EXPECT_FALSE(wait_exit(other, 3.0).has_value());
  EXPECT_EQ(read_file(log_path()).find("Pelorin is already running in the background."),
            std::string::npos);
}

TEST_F(TrayProcessTest, InterruptFromTheConsoleIsAnExit) {
  const pid_t pid = spawn();
  ASSERT_TRUE(wait_log("Serial link lost on", 20.0)) << read_file(log_path());
  ::kill(pid, SIGINT);
  const std::optional<int> status = wait_exit(pid, 10.0);
  // Only a child that is still running goes to TearDown; after a reaped exit the system may give
  // the pid to another process.
  if (!status) {
    started.push_back(pid);
  }
  ASSERT_TRUE(status.has_value()) << "still running after Ctrl-C\n" << read_file(log_path());
  EXPECT_EQ(*status, 0);
  const std::string log = read_file(log_path());
  EXPECT_NE(log.find("] Exiting application...\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] Background daemon worker stopped.\r\n"), std::string::npos) << log;
}

// Settings in ~/.config/pelorin and the log in ~/.local/state/pelorin: the folder that "Open Logs
// & Config Folder" opens, the settings folder, leads to the log through its "logs" link.
TEST_F(TrayProcessTest, SettingsFolderLeadsToTheLogInTheStateFolder) {
  const auto config = dir.path() / "xdg-config";
  const auto state = dir.path() / "xdg-state";
  std::vector<std::string> xdg;
  for (const auto& e : env) {
    // Without APPDATA the log is no longer under log_path(), so this test polls the linked path
    // itself instead of calling wait_log.
    if (e.rfind("APPDATA=", 0) != 0 && e.rfind("XDG_CONFIG_HOME=", 0) != 0) {
      xdg.push_back(e);
    }
  }
  xdg.push_back("XDG_CONFIG_HOME=" + config.string());
  xdg.push_back("XDG_STATE_HOME=" + state.string());
  env = xdg;
  const pid_t pid = spawn();
  started.push_back(pid);
  const auto linked_log = config / "pelorin/logs/pelorin.log";
  bool logged = false;
  for (int i = 0; i < 400 && !logged; ++i) {
    logged =
        read_file(linked_log).find("Starting Pelorin background daemon...") != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Reads the state folder directly, so a failure shows whether the log was written but not
  // reachable through the link.
  EXPECT_TRUE(logged) << read_file(state / "pelorin/pelorin.log");
  EXPECT_TRUE(std::filesystem::is_symlink(config / "pelorin/logs"));
  EXPECT_TRUE(std::filesystem::equivalent(config / "pelorin/logs", state / "pelorin"));
}

}  // namespace
}  // namespace pelorin
