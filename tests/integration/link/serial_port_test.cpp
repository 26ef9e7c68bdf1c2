// The Linux serial port against a real pseudo-terminal, the test acting as the board.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fakes/pty_board.h"
#include "platform/serial_port.h"

namespace pelorin {
namespace {

using namespace std::chrono_literals;
using platform::SerialError;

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

TEST(SerialPortPty, LineInTwoPiecesFarApartIsTwoLines) {
  fakes::PtyBoard board;
  auto port = open_port(board.slave_path());
  board.send("CMD:PL");
  wait_until_waiting(*port);
  std::thread later([&] {
    std::this_thread::sleep_for(150ms);
    board.send("AY\n");
  });
  EXPECT_EQ(port->read_line(), "CMD:PL");
  later.join();
  wait_until_waiting(*port);
  EXPECT_EQ(port->read_line(), "AY\n");
}

TEST(SerialPortPty, ReadWithoutDataReturnsEmptyAfterTimeout) {
  fakes::PtyBoard board;
  auto port = open_port(board.slave_path());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(port->read_line(), "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 15ms);
}

TEST(SerialPortPty, EndlessLineIsReadInBoundedPieces) {
  fakes::PtyBoard board;
  auto port = open_port(board.slave_path());
  board.send(std::string(3000, 'x'));
  board.send(std::string(3000, 'y'));
  std::size_t total = 0;
  for (int i = 0; i < 200 && total < 6000; ++i) {
    port->wait_for_input(0.05);
    while (port->bytes_waiting() > 0) {
      const std::string piece = port->read_line();
      EXPECT_LE(piece.size(), 4096u);
      total += piece.size();
    }
  }
  EXPECT_EQ(total, 6000u);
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

TEST(SerialPortPty, SecondOpenOfAHeldPortFails) {
  fakes::PtyBoard board;
  auto port = open_port(board.slave_path());
  EXPECT_THROW(open_port(board.slave_path()), SerialError);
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
  std::filesystem::permissions(
      locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::string text = permission_failure_text(locked.string());
  std::filesystem::remove_all(dir);
  EXPECT_NE(text.find("dialout"), std::string::npos) << text;
  EXPECT_NE(text.find("ttyLocked"), std::string::npos) << text;
}

}  // namespace
}  // namespace pelorin
