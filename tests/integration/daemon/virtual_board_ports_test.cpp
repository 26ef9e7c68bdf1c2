// pelorin-virtual-board as a user runs it to try the programs without the hardware: its command
// line, and its entry in the port lists (the tray's "Select Serial Port" and the daemon's
// listing come from the same list).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon_fixture.h"
#include "listener/link/serial_ports.h"
#include "support/spawn.h"
#include "version.h"

extern char** environ;

namespace pelorin::testing {
namespace {

namespace fs = std::filesystem;

fs::path board_binary() {
  const char* build = std::getenv("PELORIN_BINARY_DIR");
  return fs::path(build ? build : ".") / "tools/virtual-board/pelorin-virtual-board";
}

// The real pelorin-virtual-board with this process's environment and the overrides; its
// standard output and error collected.
class BoardProgram {
 public:
  BoardProgram(const std::vector<std::string>& args, const std::vector<std::string>& overrides) {
    std::vector<std::string> argv = {board_binary().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = overrides;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const std::string name = text.substr(0, text.find('='));
      bool replaced = false;
      for (const auto& o : overrides) {
        replaced = replaced || o.rfind(name + "=", 0) == 0;
      }
      if (!replaced) {
        env.push_back(text);
      }
    }
    const SpawnedProgram program = spawn_with_pipes(argv, env, true);
    _pid = program.pid;
    _reader = std::thread([this, fd = program.out_fd] {
      read_to_end(fd, [this](std::string_view chunk) {
        std::lock_guard lock(_mutex);
        _output.append(chunk);
        _changed.notify_all();
      });
      std::lock_guard lock(_mutex);
      _ended = true;
      _changed.notify_all();
    });
  }
  ~BoardProgram() {
    if (!_status) {
      ::kill(_pid, SIGKILL);
      ::waitpid(_pid, nullptr, 0);
    }
    _reader.join();
  }
  BoardProgram(const BoardProgram&) = delete;
  BoardProgram& operator=(const BoardProgram&) = delete;

  // The rest of the output line that starts with the prefix, once it is there.
  std::optional<std::string> wait_line(const std::string& prefix, double seconds) {
    std::unique_lock lock(_mutex);
    std::optional<std::string> rest;
    _changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
      for (std::size_t at = 0; at < _output.size();) {
        const std::size_t end = _output.find('\n', at);
        if (end == std::string::npos) {
          break;
        }
        if (_output.compare(at, prefix.size(), prefix) == 0) {
          rest = _output.substr(at + prefix.size(), end - at - prefix.size());
          return true;
        }
        at = end + 1;
      }
      return _ended;
    });
    return rest;
  }
  void interrupt() { ::kill(_pid, SIGINT); }
  // Ends it at once, with no chance to clean up.
  void kill() {
    ::kill(_pid, SIGKILL);
    wait_exit(START_TIMEOUT_SECONDS);
  }
  // The exit status once the output has ended too.
  std::optional<int> wait_exit(double seconds) {
    {
      std::unique_lock lock(_mutex);
      if (!_changed.wait_for(lock, std::chrono::duration<double>(seconds),
                             [this] { return _ended; })) {
        return std::nullopt;
      }
    }
    int status = 0;
    ::waitpid(_pid, &status, 0);
    _status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return _status;
  }
  std::string output() {
    std::lock_guard lock(_mutex);
    return _output;
  }

 private:
  pid_t _pid = -1;
  std::optional<int> _status;
  std::thread _reader;
  std::mutex _mutex;
  std::condition_variable _changed;
  std::string _output;
  bool _ended = false;
};

TEST(VirtualBoardProgramTest, VersionAndUsageErrorsAnswerLikeTheOtherPrograms) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"--version"}, 0, std::string("pelorin-virtual-board ") + HOST_VERSION + "\n"},
      {{"--help"}, 0, "--unlisted"},
      {{"--bogus"}, 2, "The following argument was not expected: --bogus"},
      {{"--boot"}, 2, "--boot: 1 required"},
      {{"--screen", "nowhere"}, 2, "Unknown screen: nowhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    BoardProgram program(c.args, {});
    EXPECT_EQ(program.wait_exit(START_TIMEOUT_SECONDS), c.status) << program.output();
    EXPECT_NE(program.output().find(c.text), std::string::npos) << program.output();
  }
}

class VirtualBoardListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _dir = make_temp_dir("listing");
    _runtime = _dir / "run";
    fs::create_directories(_runtime);
    fs::permissions(_runtime, fs::perms::owner_all);
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    _saved_runtime = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("XDG_RUNTIME_DIR", _runtime.c_str(), 1);
  }
  void TearDown() override {
    if (_saved_runtime) {
      ::setenv("XDG_RUNTIME_DIR", _saved_runtime->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    std::error_code ignored;
    fs::remove_all(_dir, ignored);
  }

  static bool listed(const std::vector<platform::PortInfo>& ports, const std::string& device) {
    for (const auto& port : ports) {
      if (port.device == device) {
        return port.description == "Pelorin virtual board";
      }
    }
    return false;
  }

  fs::path _dir;
  fs::path _runtime;
  std::optional<std::string> _saved_runtime;
};

TEST_F(VirtualBoardListingTest, RunningBoardIsInThePortListsUntilItEnds) {
  BoardProgram board({"--boot", "0.2"}, {"XDG_RUNTIME_DIR=" + _runtime.string()});
  const auto published = board.wait_line("Listed in the hosts' port lists as ", 10.0);
  ASSERT_TRUE(published) << board.output();
  EXPECT_EQ(fs::path(*published).parent_path(), _runtime / "pelorin/boards");

  // The list that the tray's menu and the daemon show; automatic detection passes it over, so
  // a board left running never takes the place of the real one.
  const auto ports = list_com_ports();
  EXPECT_TRUE(listed(ports, *published));
  EXPECT_NE(choose_esp32_port(ports), std::optional<std::string>(*published));

  // Opening the listed name reaches the board: it boots and asks to be set up.
  {
    auto port = open_serial(*published);
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (received.find("REQ:INIT") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      received += port->read_line();
    }
    EXPECT_NE(received.find("REQ:INIT"), std::string::npos) << received;
    port->close();
  }

  // The daemon's listing without --port shows it too (the prompt then ends with the input).
  DaemonProcess daemon({}, {{"XDG_RUNTIME_DIR", _runtime.string()},
                            {"HOME", (_dir / "home").string()},
                            {"XDG_CONFIG_HOME", (_dir / "home/.config").string()}});
  EXPECT_EQ(daemon.wait_exit(START_TIMEOUT_SECONDS), 1) << daemon.output();
  const auto lines = daemon.lines();
  const auto device = std::find(lines.begin(), lines.end(), "Device: " + *published);
  ASSERT_NE(device, lines.end()) << daemon.output();
  ASSERT_NE(device + 1, lines.end());
  EXPECT_EQ(*(device + 1), "  Description: Pelorin virtual board");

  // A second board gets a name of its own.
  BoardProgram second({"--quiet"}, {"XDG_RUNTIME_DIR=" + _runtime.string()});
  ASSERT_TRUE(wait_until([&] { return list_com_ports().size() == ports.size() + 1; }))
      << second.output();

  board.interrupt();
  ASSERT_TRUE(board.wait_exit(START_TIMEOUT_SECONDS).has_value());
  EXPECT_FALSE(listed(list_com_ports(), *published));
  EXPECT_FALSE(fs::exists(fs::symlink_status(*published)));
  EXPECT_FALSE(fs::exists(*published + ".pid"));
  second.interrupt();
  ASSERT_TRUE(second.wait_exit(START_TIMEOUT_SECONDS).has_value());
  EXPECT_TRUE(fs::is_empty(_runtime / "pelorin/boards"));
}

// The entries name what a host opens: a folder that others may write into is not read.
TEST_F(VirtualBoardListingTest, FolderThatOthersMayWriteIntoIsNotRead) {
  BoardProgram board({"--quiet"}, {"XDG_RUNTIME_DIR=" + _runtime.string()});
  const fs::path folder = _runtime / "pelorin/boards";
  ASSERT_TRUE(wait_until([&] { return fs::is_symlink(folder / "virtual-board"); }));
  ASSERT_TRUE(listed(list_com_ports(), (folder / "virtual-board").string()));
  fs::permissions(folder, fs::perms::others_write | fs::perms::group_write, fs::perm_options::add);
  EXPECT_FALSE(listed(list_com_ports(), (folder / "virtual-board").string()));
  fs::permissions(folder, fs::perms::owner_all);
  EXPECT_TRUE(listed(list_com_ports(), (folder / "virtual-board").string()));
}

TEST_F(VirtualBoardListingTest, BoardThatDiedWithoutCleaningUpIsNotListed) {
  BoardProgram board({"--quiet"}, {"XDG_RUNTIME_DIR=" + _runtime.string()});
  const fs::path entry = _runtime / "pelorin/boards/virtual-board";
  ASSERT_TRUE(wait_until([&] { return fs::is_symlink(entry); }));
  ASSERT_TRUE(listed(list_com_ports(), entry.string()));
  board.kill();  // its entry stays behind
  EXPECT_TRUE(fs::exists(entry.string() + ".pid"));
  EXPECT_FALSE(listed(list_com_ports(), entry.string()));
  // The next board takes the name over.
  BoardProgram next({}, {"XDG_RUNTIME_DIR=" + _runtime.string()});
  const auto published = next.wait_line("Listed in the hosts' port lists as ", 10.0);
  ASSERT_TRUE(published) << next.output();
  EXPECT_EQ(*published, entry.string());
  EXPECT_TRUE(listed(list_com_ports(), entry.string()));
}

}  // namespace
}  // namespace pelorin::testing
