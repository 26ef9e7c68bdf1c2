// The Linux serial port against a real pseudo-terminal, the test acting as the board.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "fakes/pty_board.h"
#include "platform/serial_port.h"

namespace pelorin {
namespace {

using namespace std::chrono_literals;
using platform::SerialError;
using platform::SerialOpenError;

constexpr int BAUD = 460800;
constexpr double READ_TIMEOUT = 0.02;

std::unique_ptr<platform::SerialPort> open_port(const std::string& path) {
  return platform::open_serial_port(path, BAUD, READ_TIMEOUT);
}

// Waits (really) until the port has bytes; the pty hands them over asynchronously.
void wait_until_waiting(platform::SerialPort& port) {
  for (int i = 0; i < 200 && port.bytes_waiting() == 0; ++i) {
    port.wait_for_input(0.05);
  }
}

TEST(SerialPortPty, ReadsLinesAndWritesBytes) {
  fakes::PtyBoard board;
  auto port = open_port(board.slave_path());
  EXPECT_TRUE(port->is_open());
  EXPECT_EQ(port->name(), board.slave_path());
  board.send("CMD:PLAY\r\nREQ:VOL\n");
  wait_until_waiting(*port);
  EXPECT_EQ(port->read_line(), "CMD:PLAY\r\n");
  EXPECT_EQ(port->read_line(), "REQ:VOL\n");
  EXPECT_EQ(port->bytes_waiting(), 0u);

  port->write("HOST:HELLO\n");
  port->flush();
  EXPECT_TRUE(board.wait_for_line("HOST:HELLO").has_value());
  port->close();
  EXPECT_FALSE(port->is_open());
  EXPECT_THROW(port->bytes_waiting(), SerialError);
}

TEST(SerialPortPty, LineWithAPauseInsideIsReadWhole) {
  fakes::PtyBoard board;
  auto port = open_port(board.slave_path());
  board.send("CMD:PL");
  // The start of the line is taken in, but it is no input yet: no wait ends on it and no read
  // hands it out, however many read time-outs pass.
  EXPECT_FALSE(port->wait_for_input(0.15));
  EXPECT_EQ(port->bytes_waiting(), 0u);
  EXPECT_EQ(port->read_line(), "");
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    board.send("AY\n");
  });
  EXPECT_EQ(port->read_line(), "");  // within its 20 ms time-out the rest has not come
  wait_until_waiting(*port);
  later.join();
  EXPECT_EQ(port->bytes_waiting(), 9u);
  EXPECT_EQ(port->read_line(), "CMD:PLAY\n");
}

TEST(SerialPortPty, ReadWithoutDataReturnsEmptyAfterTimeout) {
  fakes::PtyBoard board;
  auto port = open_port(board.slave_path());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(port->read_line(), "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 15ms);
}

TEST(SerialPortPty, EndlessLineIsCutAtTheLimitAndTheRestWaitsForItsEnd) {
  fakes::PtyBoard board;
  auto port = open_port(board.slave_path());
  board.send(std::string(3000, 'x'));
  board.send(std::string(3000, 'y'));
  wait_until_waiting(*port);
  EXPECT_EQ(port->read_line(), std::string(3000, 'x') + std::string(1096, 'y'));
  EXPECT_FALSE(port->wait_for_input(0.1));
  EXPECT_EQ(port->read_line(), "");
  board.send("\n");
  wait_until_waiting(*port);
  EXPECT_EQ(port->read_line(), std::string(1904, 'y') + "\n");
}

TEST(SerialPortPty, HangUpIsALostPortNotATimeout) {
  fakes::PtyBoard board;
  auto port = open_port(board.slave_path());
  board.close_master();
  // Whichever call meets the hang-up first, it fails as a lost port within a few tries.
  EXPECT_THROW(
      {
        for (int i = 0; i < 100; ++i) {
          port->wait_for_input(0.05);
          port->bytes_waiting();
          port->read_line();
        }
      },
      SerialError);
  EXPECT_THROW(port->write("HEARTBEAT\n"), SerialError);
}

TEST(SerialPortPty, WaitIsInterruptedFromAnotherThread) {
  fakes::PtyBoard board;
  auto port = open_port(board.slave_path());
  std::thread waker([&] {
    std::this_thread::sleep_for(50ms);
    port->interrupt_wait();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(port->wait_for_input(20.0));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  waker.join();
  // An interrupt that comes before the wait is not lost either.
  port->interrupt_wait();
  EXPECT_FALSE(port->wait_for_input(20.0));
}

TEST(SerialPortPty, WaitReturnsWhenTheBoardSends) {
  fakes::PtyBoard board;
  auto port = open_port(board.slave_path());
  std::thread sender([&] {
    std::this_thread::sleep_for(50ms);
    board.send("REQ:VOL\n");
  });
  bool got = false;
  for (int i = 0; i < 10 && !got; ++i) {
    got = port->wait_for_input(2.0);
  }
  sender.join();
  EXPECT_TRUE(got);
  EXPECT_GT(port->bytes_waiting(), 0u);
}

TEST(SerialPortPty, OpensThroughASymlink) {
  fakes::PtyBoard board;
  const auto dir =
      std::filesystem::temp_directory_path() / ("pelorin-serial-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto link = dir / "ttyESP32";
  std::filesystem::remove(link);
  std::filesystem::create_symlink(board.slave_path(), link);
  {
    auto port = open_port(link.string());
    EXPECT_EQ(port->name(), link.string());
    port->write("REQ:VER\n");
    port->flush();
    EXPECT_TRUE(board.wait_for_line("REQ:VER").has_value());
  }
  std::filesystem::remove_all(dir);
}

// Whether the tty is claimed for exclusive use, read through a descriptor of its own; absent
// when the tty cannot be opened (a normal user's open of a claimed tty fails with EBUSY).
std::optional<bool> exclusive_claim(const std::string& path, int& open_error) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    open_error = errno;
    return std::nullopt;
  }
  int claimed = -1;
  const int status = ::ioctl(fd, TIOCGEXCL, &claimed);
  ::close(fd);
  if (status != 0) {
    open_error = errno;
    return std::nullopt;
  }
  return claimed != 0;
}

TEST(SerialPortPty, SecondOpenOfAHeldPortFailsAndNamesTheHolder) {
  fakes::PtyBoard board;
  auto port = open_port(board.slave_path());
  try {
    open_port(board.slave_path());
    FAIL() << "a held port opened twice";
  } catch (const SerialError& error) {
    // The holder is this very process, which the message can see.
    const std::string text = error.what();
    EXPECT_NE(text.find("held by "), std::string::npos) << text;
    EXPECT_NE(text.find("(pid " + std::to_string(::getpid()) + ")"), std::string::npos) << text;
  }
  // The refused open left the holder's exclusive claim alone.
  int open_error = 0;
  const auto claimed = exclusive_claim(board.slave_path(), open_error);
  if (claimed) {
    EXPECT_TRUE(*claimed);
  } else {
    EXPECT_EQ(open_error, EBUSY);
  }
}

// The pseudo-terminal's other end stays open, as a virtual board's or a socat bridge's does:
// the claim must not outlive the port, or no normal user could open it again.
TEST(SerialPortPty, ClosedPortGivesUpItsExclusiveClaim) {
  fakes::PtyBoard board;
  for (const bool explicit_close : {true, false}) {
    SCOPED_TRACE(explicit_close ? "close()" : "destroyed");
    {
      auto port = open_port(board.slave_path());
      if (explicit_close) {
        port->close();
      }
    }
    int open_error = 0;
    const auto claimed = exclusive_claim(board.slave_path(), open_error);
    ASSERT_TRUE(claimed.has_value()) << std::strerror(open_error);
    EXPECT_FALSE(*claimed);
  }
  // And the port opens again and talks.
  auto port = open_port(board.slave_path());
  port->write("REQ:VER\n");
  port->flush();
  EXPECT_TRUE(board.wait_for_line("REQ:VER").has_value());
}

TEST(SerialPortOpen, FailuresAreReadable) {
  try {
    open_port("/dev/pelorin-no-such-port");
    FAIL() << "opened a missing port";
  } catch (const SerialError& e) {
    EXPECT_NE(std::string(e.what()).find("/dev/pelorin-no-such-port"), std::string::npos);
  }
  fakes::PtyBoard board;
  EXPECT_THROW(platform::open_serial_port(board.slave_path(), 12345, READ_TIMEOUT), SerialError);
}

// The open error text of a node the user may not open. As root, a forked child drops to an
// unprivileged user first, since root opens anything.
std::string permission_failure_text(const std::string& path) {
  if (::geteuid() != 0) {
    try {
      open_port(path);
    } catch (const SerialError& e) {
      return e.what();
    }
    return "opened";
  }
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) {
    return "pipe failed";
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string text = "opened";
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      text = "could not drop privileges";
    } else {
      try {
        open_port(path);
      } catch (const SerialError& e) {
        text = e.what();
      }
    }
    [[maybe_unused]] auto n = ::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return text;
}

TEST(SerialPortOpen, PermissionDeniedNamesTheDialoutGroup) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("pelorin-perm-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::all);
  const auto locked = dir / "ttyLocked";
  { std::ofstream(locked.string()) << ""; }
  // No rights at all, so that its owner is refused too when it is not root.
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  const std::string text = permission_failure_text(locked.string());
  std::filesystem::remove_all(dir);
  EXPECT_NE(text.find("dialout"), std::string::npos) << text;
  EXPECT_NE(text.find("ttyLocked"), std::string::npos) << text;
}

// A board that has stopped reading: a pseudo-terminal whose master side nobody reads, so the
// host's writes fill the pty's buffer and then cannot go on.
class DeafBoard {
 public:
  DeafBoard() {
    char name[256] = {};
    if (::openpty(&_master, &_slave, name, nullptr, nullptr) != 0) {
      throw std::runtime_error("openpty failed");
    }
    _slave_path = name;
  }
  DeafBoard(const DeafBoard&) = delete;
  DeafBoard& operator=(const DeafBoard&) = delete;
  ~DeafBoard() {
    ::close(_master);
    ::close(_slave);
  }
  const std::string& slave_path() const { return _slave_path; }

 private:
  int _master = -1;
  int _slave = -1;
  std::string _slave_path;
};

// A write on its own thread, so that a write that never returns fails the test instead of
// hanging it: after the wait the port is cancelled, which ends a write that still waits.
struct WriteOutcome {
  bool returned_in_time = false;
  bool threw_serial_error = false;
  std::string error;
  double cpu_seconds = 0;  // of the writing thread, during the write
};

double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

WriteOutcome write_on_thread(platform::SerialPort& port, const std::string& bytes,
                             double wait_seconds, std::atomic<pid_t>* writer_tid = nullptr) {
  WriteOutcome outcome;
  auto result = std::async(std::launch::async, [&]() -> std::optional<std::string> {
    if (writer_tid != nullptr) {
      writer_tid->store(static_cast<pid_t>(::syscall(SYS_gettid)));
    }
    const double cpu_start = thread_cpu_seconds();
    std::optional<std::string> error;
    try {
      port.write(bytes);
    } catch (const SerialError& e) {
      error = e.what();
    }
    outcome.cpu_seconds = thread_cpu_seconds() - cpu_start;
    return error;
  });
  outcome.returned_in_time =
      result.wait_for(std::chrono::duration<double>(wait_seconds)) == std::future_status::ready;
  if (!outcome.returned_in_time) {
    port.cancel();
  }
  const auto error = result.get();
  outcome.threw_serial_error = error.has_value();
  outcome.error = error.value_or("");
  return outcome;
}

// Waits until the thread sleeps in the kernel (here: the write waiting for room in the pty).
bool wait_until_sleeping(pid_t tid, double timeout_seconds) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timeout_seconds));
  const std::string stat_path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat(stat_path);
    std::ostringstream content;
    content << stat.rdbuf();
    const std::string text = content.str();
    const auto close_paren = text.rfind(')');
    if (close_paren != std::string::npos && close_paren + 2 < text.size() &&
        text[close_paren + 2] == 'S') {
      return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Several times what a pty holds.
const std::string MANY_BYTES(std::size_t{64} * 1024, 'x');

TEST(SerialPortStall, WriteToABoardThatStopsReadingIsALostPort) {
  DeafBoard board;
  auto port = open_port(board.slave_path());
  // Generous margin over the bound: what matters is that the write returns at all.
  const auto outcome = write_on_thread(*port, MANY_BYTES,
                                       platform::WRITE_TIMEOUT_SECONDS + 15.0 +
                                           static_cast<double>(MANY_BYTES.size()) * 10.0 / BAUD);
  EXPECT_TRUE(outcome.returned_in_time) << "the write waited for a board that does not read";
  EXPECT_TRUE(outcome.threw_serial_error);
  EXPECT_NE(outcome.error.find(board.slave_path()), std::string::npos) << outcome.error;
  EXPECT_EQ(outcome.error.find("stopping"), std::string::npos)
      << "ended by the test's cancel, not by the port: " << outcome.error;
  // The port stays lost: the next access fails as well, so the session ends, whoever caught
  // the write's failure.
  try {
    port->bytes_waiting();
    ADD_FAILURE() << "a port whose write timed out is still in use";
  } catch (const SerialError& e) {
    EXPECT_EQ(e.what(), outcome.error);
  }
}

TEST(SerialPortStall, CancelFromAnotherThreadEndsAWaitingWriteAtOnce) {
  DeafBoard board;
  auto port = open_port(board.slave_path());
  std::atomic<pid_t> writer{0};
  std::thread canceller([&] {
    while (writer.load() == 0) {
      std::this_thread::yield();
    }
    wait_until_sleeping(writer.load(), 5.0);
    port->cancel();
  });
  const auto outcome = write_on_thread(*port, MANY_BYTES, 20.0, &writer);
  canceller.join();
  EXPECT_TRUE(outcome.returned_in_time);
  EXPECT_TRUE(outcome.threw_serial_error);
  // Ended by the cancel, not by the write bound running out.
  EXPECT_NE(outcome.error.find("the host is stopping"), std::string::npos) << outcome.error;
  EXPECT_THROW(port->write("HOST:HELLO\n"), SerialError);
  EXPECT_THROW(port->flush(), SerialError);
  EXPECT_THROW(port->bytes_waiting(), SerialError);
}

TEST(SerialPortStall, InterruptDuringAWaitingWriteNeitherEndsNorSpinsIt) {
  // The command queue wakes the loop's wait with interrupt_wait(), also while a write waits for
  // a board that does not read: the write goes on waiting, asleep, until its bound.
  DeafBoard board;
  auto port = open_port(board.slave_path());
  std::atomic<pid_t> writer{0};
  std::thread waker([&] {
    while (writer.load() == 0) {
      std::this_thread::yield();
    }
    wait_until_sleeping(writer.load(), 5.0);
    port->interrupt_wait();
  });
  const auto outcome =
      write_on_thread(*port, MANY_BYTES, platform::WRITE_TIMEOUT_SECONDS + 15.0, &writer);
  waker.join();
  EXPECT_TRUE(outcome.returned_in_time);
  EXPECT_NE(outcome.error.find("did not take the written bytes"), std::string::npos)
      << outcome.error;
  // A write that spun on the interrupt would burn its whole bound, seconds of CPU.
  EXPECT_LT(outcome.cpu_seconds, platform::WRITE_TIMEOUT_SECONDS / 4) << outcome.cpu_seconds;
}

TEST(SerialPortPty, InterruptBeforeAWriteIsKeptForTheNextWait) {
  fakes::PtyBoard board;
  auto port = open_port(board.slave_path());
  port->interrupt_wait();
  port->write("HOST:HELLO\n");
  port->flush();
  EXPECT_TRUE(board.wait_for_line("HOST:HELLO").has_value());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(port->wait_for_input(20.0));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(SerialPortPty, ZeroReadTimeoutStillReadsWhatTheTtyHolds) {
  // With a zero read time-out every look at the port must take in what arrived, or a line
  // that has come is never handed out.
  fakes::PtyBoard board;
  auto port = platform::open_serial_port(board.slave_path(), BAUD, 0.0);
  board.send("REQ:VOL\nCMD:PL");
  for (int i = 0; i < 2000 && port->bytes_waiting() == 0; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(port->bytes_waiting(), 8u);
  EXPECT_EQ(port->read_line(), "REQ:VOL\n");
  EXPECT_EQ(port->bytes_waiting(), 0u);
  EXPECT_EQ(port->read_line(), "");
  board.send("AY\n");
  for (int i = 0; i < 2000 && port->bytes_waiting() == 0; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(port->read_line(), "CMD:PLAY\n");
}

TEST(SerialPortOpen, EveryFailedOpenIsAnOpenErrorWithItsReason) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("pelorin-open-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto plain_file = dir / "not-a-tty.txt";
  std::ofstream(plain_file) << "hello\n";
  const auto dangling = dir / "by-id-unplugged";
  std::filesystem::create_symlink(dir / "gone", dangling);
  fakes::PtyBoard held_board;
  auto held = open_port(held_board.slave_path());
  fakes::PtyBoard board;

  struct Case {
    std::string name;
    int baud;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"/dev/pelorin-no-such-port", BAUD, "No such file or directory"},
      {dangling.string(), BAUD, "No such file or directory"},
      {plain_file.string(), BAUD, ""},
      {dir.string(), BAUD, ""},
      {held_board.slave_path(), BAUD, ""},
      {board.slave_path(), 12345, "unsupported baud rate 12345"},
  };
  for (const auto& c : cases) {
    try {
      platform::open_serial_port(c.name, c.baud, READ_TIMEOUT);
      ADD_FAILURE() << "opened " << c.name;
    } catch (const SerialOpenError& e) {
      const std::string text = e.what();
      const std::string prefix = "could not open port " + c.name + ": ";
      EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
      EXPECT_GT(text.size(), prefix.size()) << "no reason given: " << text;
      EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << " failed, but not as a failed open: " << e.what();
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pelorin
