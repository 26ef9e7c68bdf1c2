// A whole session over a real pseudo-terminal, the test acting as the board.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/event.h"
#include "fakes/fake_roles.h"
#include "fakes/pty_board.h"
#include "listener/link/session_loop.h"
#include "platform/serial_port.h"
#include "unit/link/session_test_support.h"

namespace pelorin {
namespace {

// Runs the session loop on its own thread while the test thread plays the board. The loop ends
// through stop, through reconnect or by an exception, which is kept in failure; read failure only
// after the thread has been joined.
class PtySession : public ::testing::Test {
 protected:
  void start() {
    port = platform::open_serial_port(board.slave_path(), 460800, 0.02);
    SessionDeps deps = world.deps();
    // Without the fake shell, launches reach real programs, which lets a test put its own xdg-open
    // on the PATH.
    if (real_shell) {
      deps.shell = nullptr;
    }
    // deps is captured by value because start() returns while the session still runs. An exception
    // that left the thread function would terminate the whole test program, so it is stored
    // instead.
    thread = std::thread([this, deps] {
      try {
        run_session(*port, deps, &stop, &reconnect);
      } catch (...) {
        failure = std::current_exception();
      }
      finished.set();
    });
  }
  // May be called twice: a test calls it before checking failure, and TearDown calls it again,
  // when there is nothing left to join.
  void finish() {
    stop.set();
    if (thread.joinable()) {
      thread.join();
    }
  }
  // Also joins after a failed ASSERT has left the test early, before the port and events that the
  // thread uses are destroyed.
  void TearDown() override { finish(); }

  fakes::PtyBoard board;
  fakes::FakeWorld world;
  std::unique_ptr<platform::SerialPort> port;
  Event stop;
  Event reconnect;
  std::thread thread;
  std::exception_ptr failure;
  Event finished;  // set when run_session has returned or failed
  bool real_shell = false;
};

TEST_F(PtySession, GreetsAnswersStreamsAndReturnsOnStop) {
  world.weather->line = "WEATHER:Lodz|1.0";
  world.queue->put("GOTO:3");  // queued before the session: goes out after the greeting
  start();
  auto weather = board.wait_for_line("WEATHER:");
  ASSERT_TRUE(weather.has_value());
  // The weather line is the seventh of the greeting, so once it has arrived the six before it are
  // there too.
  const auto greeting = board.lines();
  ASSERT_GE(greeting.size(), 7u);
  EXPECT_EQ(greeting[0], "HOST:HELLO");
  EXPECT_EQ(greeting[1], "REQ:VER");
  EXPECT_EQ(greeting[2], "VOL_SYNC:40");
  EXPECT_EQ(greeting[3], "MUTE_SYNC:0");
  EXPECT_EQ(greeting[4].rfind("SYSINFO:desk|Linux 6.1|", 0), 0u);
  EXPECT_EQ(greeting[5].rfind("TIME:", 0), 0u);
  EXPECT_EQ(greeting[6], "WEATHER:Lodz|1.0");
  ASSERT_TRUE(board.wait_for_line("GOTO:3").has_value());

  // Later waits start from this mark; otherwise the VOL_SYNC:40 of the greeting would pass for the
  // answer to REQ:VOL.
  const std::size_t mark = board.line_count();
  board.send("REQ:VOL\r\n");
  auto vol = board.wait_for_line("VOL_SYNC:", mark);
  ASSERT_TRUE(vol.has_value());
  EXPECT_EQ(board.lines()[*vol], "VOL_SYNC:40");

  board.send("CMD:STAT_STREAM:ON\n");
  auto stat = board.wait_for_line("STAT:", mark);
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(board.lines()[*stat], "STAT:12,56,34,7,1");

  // A command queued while the session runs goes out promptly.
  world.queue->put("SET:BRIGHTNESS:80");
  EXPECT_TRUE(board.wait_for_line("SET:BRIGHTNESS:80", mark).has_value());

  // Heartbeat every two seconds, whatever streams are on.
  EXPECT_TRUE(board.wait_for_line("HEARTBEAT", 0, 5.0).has_value());

  finish();
  EXPECT_FALSE(failure);
  EXPECT_EQ(world.sampler->calls.front(), "sort_by_ram=0");
}

TEST_F(PtySession, ReconnectEventEndsTheSession) {
  start();
  ASSERT_TRUE(board.wait_for_line("TIME:").has_value());
  reconnect.set();
  // stop is not set here, so the join returns only if the reconnect event alone ends the session.
  thread.join();
  EXPECT_FALSE(failure);
}

TEST_F(PtySession, HangUpEndsTheSessionWithSerialError) {
  start();
  ASSERT_TRUE(board.wait_for_line("TIME:").has_value());
  board.close_master();
  thread.join();
  ASSERT_TRUE(failure);
  // The exception crossed from the session's thread as a pointer; rethrowing it here lets its type
  // be checked.
  EXPECT_THROW(std::rethrow_exception(failure), platform::SerialError);
}

// Runs one round for each event, with a fresh board and port, and sets the event only while the
// session is held in a write.
TEST_F(PtySession, StopAndReconnectEndAWriteThatWaitsOnABoardThatDoesNotRead) {
  for (Event* event : {&reconnect, &stop}) {
    fakes::PtyBoard silent;
    port = platform::open_serial_port(silent.slave_path(), 460800, 0.02);
    finished.clear();
    failure = nullptr;
    SessionDeps deps = world.deps();
    Event stop_here;
    Event reconnect_here;
    // The fixture's events only select the round. The session gets local ones, so each round
    // begins with both unset.
    Event* chosen = event == &stop ? &stop_here : &reconnect_here;
    thread = std::thread([&, deps] {
      try {
        run_session(*port, deps, &stop_here, &reconnect_here);
      } catch (...) {
        failure = std::current_exception();
      }
      finished.set();
    });
    ASSERT_TRUE(silent.wait_for_line("TIME:").has_value());
    silent.set_reading(false);
    std::string requests;
    for (int i = 0; i < 3000; ++i) {
      requests += "REQ:INIT\n";
    }
    // Each request is 9 bytes, so more than 1000 bytes means at least 111 whole requests, whose
    // answers fill the terminal nobody reads.
    ASSERT_GT(silent.send_what_fits(requests), 1000u);
    ASSERT_TRUE(silent.wait_until_host_blocked()) << "the host kept writing";
    chosen->set();
    // The result is taken before the board reads again; a session freed by that reading would
    // otherwise pass as ended by the event.
    const bool ended = finished.wait(5.0);  // generous: it ends at once, or never
    silent.set_reading(true);               // lets a stuck write go, so the test can end
    thread.join();
    EXPECT_TRUE(ended) << "the session waited on the board";
    EXPECT_FALSE(failure) << "a stop or reconnect is no lost link";
    port->close();
  }
}

// A stand-in xdg-open that stays open for a long time, as with desktops whose opener lives as
// long as the browser. Each one started records its process id.
class SlowOpener {
 public:
  // Puts its directory first in PATH, so a lookup of xdg-open finds this script before an
  // installed one.
  SlowOpener() {
    _dir =
        std::filesystem::temp_directory_path() / ("pelorin-opener-" + std::to_string(::getpid()));
    std::filesystem::create_directories(_dir);
    const auto program = _dir / "xdg-open";
    // exec keeps the process id, so the number written by $$ is that of the sleep, which the
    // destructor can then signal. The temporary stream closes the file at the end of the
    // statement, before the script can be run.
    std::ofstream(program) << "#!/bin/sh\necho $$ >> \"" << (_dir / "started").string()
                           << "\"\nexec sleep 30 </dev/null >/dev/null 2>&1\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    _saved_path = path != nullptr ? path : "";
    ::setenv("PATH", (_dir.string() + ":" + _saved_path).c_str(), 1);
  }
  ~SlowOpener() {
    for (pid_t pid : started()) {
      ::kill(pid, SIGTERM);
    }
    ::setenv("PATH", _saved_path.c_str(), 1);
    std::error_code ignored;
    std::filesystem::remove_all(_dir, ignored);
  }
  std::vector<pid_t> started() const {
    std::vector<pid_t> pids;
    // Before the first launch the file does not exist; the read then fails at once and the list is
    // empty.
    std::ifstream in(_dir / "started");
    for (pid_t pid = 0; in >> pid;) {
      pids.push_back(pid);
    }
    return pids;
  }

 private:
  std::filesystem::path _dir;
  std::string _saved_path;
};

// A board that repeats its website request 40 times and then asks for the mail: the browser is
// started once, the mail program after it, and the loop answers the board meanwhile.
TEST_F(PtySession, OpenerThatStaysOpenDoesNotHoldTheLoop) {
  SlowOpener opener;
  testing_support::CapturedLines printed;
  real_shell = true;
  start();
  ASSERT_TRUE(board.wait_for_line("TIME:").has_value());
  const std::size_t mark = board.line_count();
  std::string burst;
  for (int i = 0; i < 40; ++i) {
    burst += "CMD:OPEN_WEBSITE\n";
  }
  board.send(burst + "CMD:OPEN_EMAIL\nREQ:VOL\n");
  // Held 0.5 s per launch, the answer would come after 20 s.
  EXPECT_TRUE(board.wait_for_line("VOL_SYNC:", mark, 3.0).has_value());
  finish();
  EXPECT_FALSE(failure);
  EXPECT_EQ(opener.started().size(), 2u);
  EXPECT_EQ(
      printed.count_prefix("Ignored CMD:OPEN_WEBSITE: the same request came less than 2 s ago."),
      1u);
  EXPECT_EQ(printed.count_prefix("Ignored CMD:OPEN_EMAIL"), 0u);
  EXPECT_EQ(printed.count_prefix("STALL: "), 0u);
}

}  // namespace
}  // namespace pelorin
