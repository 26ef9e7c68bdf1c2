// The real daemon with a console that goes wrong: missing standard descriptors, an output that
// nobody reads, a reader that goes away, a closed terminal.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "daemon_fixture.h"
#include "integration/media/peers.h"
#include "integration/weather/local_server.h"
#include "support/spawn.h"
#include "unit/weather/weather_test_support.h"

extern char** environ;

namespace pelorin::testing {
namespace {

using board::HostLineKind;
using board::ReceivedLine;

// How the test sets up the daemon's standard descriptors.
enum class Streams {
  closed,         // 0, 1 and 2 closed
  full_pipe,      // standard output into a full pipe that the test reads only later
  reader_closed,  // standard output into a pipe without reader; standard error to the test
};

// The daemon started by fork and exec, so the test decides every descriptor it gets.
class ConsoleDaemon {
 public:
  ConsoleDaemon(Streams streams, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> env_texts = environment(overrides);
    std::vector<std::string> argv = {DaemonProcess::binary().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> arg_pointers = pointers(argv);
    std::vector<char*> env_pointers = pointers(env_texts);

    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (streams != Streams::closed) {
      EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
      EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    }
    if (streams == Streams::full_pipe) {
      // The smallest pipe, filled up: the daemon's first write to it would block.
      ::fcntl(out[1], F_SETPIPE_SZ, 4096);
      ::fcntl(out[1], F_SETFL, O_NONBLOCK);
      const std::string filler(4096, '.');
      while (::write(out[1], filler.data(), 1) == 1) {
      }
      ::fcntl(out[1], F_SETFL, 0);
      _filled = true;
    }
    _pid = ::fork();
    if (_pid == 0) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        ::signal(signal, SIG_DFL);
      }
      if (streams == Streams::closed) {
        ::close(0);
        ::close(1);
        ::close(2);
      } else {
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
      }
      ::execve(arg_pointers[0], arg_pointers.data(), env_pointers.data());
      ::_exit(127);
    }
    if (streams != Streams::closed) {
      ::close(out[1]);
      ::close(err[1]);
      _err_reader = std::thread([this, fd = err[0]] { read_all(fd, _err); });
      if (streams == Streams::reader_closed) {
        ::close(out[0]);
      } else {
        _out_fd = out[0];
      }
    }
  }

  ~ConsoleDaemon() {
    if (!wait_exit(0)) {
      ::kill(_pid, SIGKILL);
      wait_exit(10);
    }
    start_reading();
    if (_out_reader.joinable()) {
      _out_reader.join();
    }
    if (_err_reader.joinable()) {
      _err_reader.join();
    }
  }

  pid_t pid() const { return _pid; }
  void signal(int number) const { ::kill(_pid, number); }

  // Starts reading the standard output that the test held back.
  void start_reading() {
    if (_out_fd >= 0) {
      _out_reader = std::thread([this, fd = _out_fd] { read_all(fd, _out); });
      _out_fd = -1;
    }
  }

  // The exit status, or 128 + the signal; absent when it did not end in time.
  std::optional<int> wait_exit(double timeout_seconds) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    while (!_status) {
      int status = 0;
      if (::waitpid(_pid, &status, WNOHANG) == _pid) {
        _status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else if (std::chrono::steady_clock::now() >= deadline) {
        return std::nullopt;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    return _status;
  }

  // The whole output, once the process has ended and the pipes are read to their end.
  std::string output() {
    start_reading();
    if (_out_reader.joinable()) {
      _out_reader.join();
    }
    std::string text = _out;
    if (_filled) {
      text.erase(0, std::min<std::size_t>(text.find_first_not_of('.'), text.size()));
    }
    return text;
  }
  std::string errors() {
    if (_err_reader.joinable()) {
      _err_reader.join();
    }
    return _err;
  }

 private:
  static std::vector<std::string> environment(const std::map<std::string, std::string>& over) {
    std::map<std::string, std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text(*entry);
      const auto eq = text.find('=');
      env[text.substr(0, eq)] = eq == std::string::npos ? "" : text.substr(eq + 1);
    }
    for (const auto& [key, value] : over) {
      env[key] = value;
    }
    std::vector<std::string> texts;
    texts.reserve(env.size());
    for (const auto& [key, value] : env) {
      texts.push_back(key + "=" + value);
    }
    return texts;
  }
  static std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    result.reserve(texts.size() + 1);
    for (auto& text : texts) {
      result.push_back(text.data());
    }
    result.push_back(nullptr);
    return result;
  }
  static void read_all(int fd, std::string& into) {
    read_to_end(fd, [&](std::string_view chunk) { into.append(chunk); });
  }

  pid_t _pid = -1;
  int _out_fd = -1;
  bool _filled = false;
  std::optional<int> _status;
  std::string _out;
  std::string _err;
  std::thread _out_reader;
  std::thread _err_reader;
};

class DaemonConsoleTest : public DaemonFixture {
 protected:
  void start_console_daemon(Streams streams) {
    console = std::make_unique<ConsoleDaemon>(streams, std::vector<std::string>{"--port", link},
                                              hermetic_environment(dir() / "home"));
  }

  static long heartbeats(const std::vector<ReceivedLine>& lines) {
    return std::count_if(lines.begin(), lines.end(),
                         [](const ReceivedLine& l) { return l.kind == HostLineKind::heartbeat; });
  }

  // Waits until the board has had this many heartbeats more than it has now.
  bool wait_for_heartbeats(long more) {
    const long target = heartbeats(board->received()) + more;
    return board->wait_until(
        [&](const std::vector<ReceivedLine>& lines) { return heartbeats(lines) >= target; },
        START_TIMEOUT_SECONDS);
  }

  // The board is greeted and keeps getting heartbeats.
  void expect_board_served() {
    ASSERT_TRUE(wait_for_heartbeats(3)) << "the board got no heartbeats";
  }

  std::unique_ptr<ConsoleDaemon> console;
};

std::string descriptor_target(pid_t pid, int fd) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd),
                                       ec)
      .string();
}

TEST_F(DaemonConsoleTest, StartedWithoutStandardDescriptorsStillStopsOnCtrlC) {
  start_board(1);
  start_console_daemon(Streams::closed);
  expect_board_served();
  for (int fd = 0; fd <= 2; ++fd) {
    EXPECT_EQ(descriptor_target(console->pid(), fd), "/dev/null") << "descriptor " << fd;
  }
  console->signal(SIGINT);
  EXPECT_EQ(console->wait_exit(START_TIMEOUT_SECONDS), std::optional<int>(0));
}

TEST_F(DaemonConsoleTest, AConsoleThatIsNotReadNeverHoldsUpTheBoard) {
  start_board(1);
  start_console_daemon(Streams::full_pipe);
  expect_board_served();
  ASSERT_TRUE(wait_for_heartbeats(2));
  // Once read, the held-back lines come out in order, and "Stopping." is the last one.
  console->start_reading();
  console->signal(SIGINT);
  ASSERT_EQ(console->wait_exit(START_TIMEOUT_SECONDS), std::optional<int>(0));
  const std::string output = console->output();
  const auto using_line = output.find("Using " + link + "\n");
  ASSERT_NE(using_line, std::string::npos) << output;
  const std::string end = "\n\nStopping.\n";
  ASSERT_GE(output.size(), end.size()) << output;
  EXPECT_EQ(output.substr(output.size() - end.size()), end) << output;
  EXPECT_EQ(console->errors(), "");
}

TEST_F(DaemonConsoleTest, AReaderThatGoesAwayIsReportedOnceAndTheBoardStaysServed) {
  start_board(1);
  start_console_daemon(Streams::reader_closed);
  expect_board_served();
  console->signal(SIGTERM);
  EXPECT_EQ(console->wait_exit(START_TIMEOUT_SECONDS), std::optional<int>(0));
  const std::string errors = console->errors();
  const std::string notice = "[console] Cannot write to the standard output (Broken pipe)";
  EXPECT_NE(errors.find(notice), std::string::npos) << errors;
  EXPECT_EQ(errors.find(notice), errors.rfind(notice)) << errors;
}

TEST_F(DaemonConsoleTest, AClosedTerminalStopsTheDaemonInOrder) {
  start_board(1);
  start_daemon();
  ASSERT_TRUE(daemon->wait_for_output("Using ", START_TIMEOUT_SECONDS)) << daemon->output();
  expect_board_served();
  ::kill(daemon->pid(), SIGHUP);
  expect_stopped();
}

// The daemon saves only what the board reports of itself: a file it cannot use is said at start,
// or the user would never learn why the stored weather location is not used.
TEST_F(DaemonConsoleTest, AnUnreadableSettingsFileIsSaidAtStart) {
  const auto config = dir() / "home" / ".config" / "Pelorin" / "config.json";
  std::filesystem::create_directories(config.parent_path());
  std::ofstream(config) << R"({"weather_city": "Oslo",})";
  start_board(1);
  start_daemon();
  ASSERT_TRUE(daemon->wait_for_output("Using " + link, START_TIMEOUT_SECONDS)) << daemon->output();
  EXPECT_TRUE(daemon->wait_for_output("Settings file '" + config.string() + "' could not be read (",
                                      START_TIMEOUT_SECONDS))
      << daemon->output();
  expect_orderly_stop();
  EXPECT_EQ(daemon->count("); the defaults are in use."), 1u) << daemon->output();
}

// A control character in a received board line or in a printed line.
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F ||
        (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0 &&
         static_cast<unsigned char>(text[i + 1]) >= 0x80)) {
      return true;
    }
  }
  return false;
}

// A web page's title published by a browser over MPRIS, and an album-art path whose %0a would
// start a forged line.
TEST_F(DaemonConsoleTest, AHostileMediaTitleNeitherDrivesTheConsoleNorReachesTheBoardRaw) {
  SessionBus bus;
  if (!bus.started()) {
    GTEST_SKIP() << "no dbus-daemon: " << bus.why_not();
  }
  ScriptedPlayer player(
      bus, "hostile",
      R"({"status": "Playing", "title": "Page\u001b]0;owned\u0007 title\r\u007f\u009b2J",)"
      R"( "artist": "A\u001b[31mB", "length": 100,)"
      R"( "art_url": "file:///nonexistent/a%0a[2027-01-01 00:00:00] forged.png"})");
  ASSERT_TRUE(player.started());
  start_board(2);
  start_daemon();
  ASSERT_TRUE(board->wait_until(
      [](const std::vector<ReceivedLine>& lines) {
        return std::any_of(lines.begin(), lines.end(), [](const ReceivedLine& l) {
          return l.kind == HostLineKind::media && l.text.find("Page") != std::string::npos;
        });
      },
      START_TIMEOUT_SECONDS))
      << daemon->output();
  ASSERT_TRUE(daemon->wait_for_output("forged.png", START_TIMEOUT_SECONDS)) << daemon->output();
  expect_orderly_stop();
  for (const auto& line : board->received()) {
    EXPECT_FALSE(has_control(line.text)) << line.text;
  }
  for (const auto& line : daemon->lines()) {
    EXPECT_FALSE(has_control(line)) << line;
    EXPECT_NE(line.rfind("[2027-01-01 00:00:00] forged", 0), 0u) << "a forged line";
  }
  EXPECT_EQ(daemon->count("forged.png"), 1u) << daemon->output();
}

// The geolocation service names the city: its ESC reaches neither the console nor the board's
// WEATHER line.
TEST_F(DaemonConsoleTest, AHostileCityNameNeitherDrivesTheConsoleNorReachesTheBoardRaw) {
  test::LocalServer server;
  ASSERT_TRUE(server.ok());
  server.route_text(
      "/v1/ip/geo.json",
      R"({"city": "Evil\u001b[31mTown\u0007", "latitude": 52.52, "longitude": 13.41})");
  server.route_text("/v1/forecast", test::read_fixture("forecast_berlin.json"));
  auto environment = hermetic_environment(dir() / "home");
  environment["PELORIN_GEOLOCATION_BASE_URL"] = server.base_url();
  environment["PELORIN_FORECAST_BASE_URL"] = server.base_url();
  start_board(8);
  daemon = std::make_unique<DaemonProcess>(std::vector<std::string>{"--port", link}, environment);
  ASSERT_TRUE(board->wait_until(
      [](const std::vector<ReceivedLine>& lines) {
        return std::any_of(lines.begin(), lines.end(),
                           [](const ReceivedLine& l) { return l.kind == HostLineKind::weather; });
      },
      START_TIMEOUT_SECONDS))
      << daemon->output();
  ASSERT_TRUE(daemon->wait_for_output("Weather location detected: Evil", START_TIMEOUT_SECONDS));
  expect_orderly_stop();
  for (const auto& line : board->received()) {
    EXPECT_FALSE(has_control(line.text)) << line.text;
  }
  for (const auto& line : daemon->lines()) {
    EXPECT_FALSE(has_control(line)) << line;
  }
}

}  // namespace
}  // namespace pelorin::testing
