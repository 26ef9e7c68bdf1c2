// The desktop shell against stand-in xdg-open programs put first on PATH.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/named_thread.h"
#include "platform/interrupt_watcher.h"
#include "platform/shell.h"

namespace pelorin {
namespace {

namespace fs = std::filesystem;

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("pelorin-shell-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const char* path = std::getenv("PATH");
    saved_path = path != nullptr ? path : "";
    ::setenv("PATH", (dir.string() + ":" + saved_path).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path.c_str(), 1);
    fs::remove_all(dir);
  }
  void install(const std::string& body) {
    const fs::path program = dir / "xdg-open";
    std::ofstream(program) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(program, fs::perms::owner_all);
  }
  std::string recorded() {
    std::ifstream in(dir / "args");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir;
  std::string saved_path;
};

TEST_F(ShellTest, OpenerThatSucceedsIsTrueAndGetsTheTargetVerbatim) {
  install("printf '%s|%s' \"$#\" \"$1\" > \"" + (dir / "args").string() + "\"; exit 0");
  const std::string target = "https://example.org/a b;$(touch pwned)|&`x`";
  EXPECT_TRUE(platform::make_shell()->open(target));
  EXPECT_EQ(recorded(), "1|" + target);
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(ShellTest, OpenerThatFailsIsFalse) {
  install("exit 4");
  EXPECT_FALSE(platform::make_shell()->open("mailto:hello@example.org"));
}

TEST_F(ShellTest, OpenerStillRunningCountsAsHandedOver) {
  // It fails in the end, but only long after the caller has gone on.
  install("sleep 1; exit 1");
  EXPECT_TRUE(platform::make_shell()->open("https://example.org"));
}

// The session opens addresses from a worker thread, which keeps Ctrl-C and SIGTERM away from
// itself; the opened program must take them as any program does.
TEST_F(ShellTest, OpenerFromAWorkerThreadStartsWithNoSignalBlocked) {
  install("grep '^SigBlk:' /proc/self/status > \"" + (dir / "args").string() + "\"; exit 0");
  bool opened = false;
  start_named_thread("ShellTest", [&] { opened = platform::make_shell()->open("x"); }).join();
  EXPECT_TRUE(opened);
  EXPECT_EQ(recorded(), "SigBlk:\t0000000000000000\n");
}

// The programs hold the stop signals back from the moment main starts (the interrupt
// watcher); a program opened from their main thread must still end on SIGTERM.
TEST_F(ShellTest, ProgramOpenedWhileTheStopSignalsAreHeldEndsOnSigterm) {
  const auto watcher = platform::make_interrupt_watcher();
  const fs::path pid_file = dir / "pid";
  // Not a shell script: dash clears its signal mask when it starts, and would hide the fault.
  const fs::path program = dir / "xdg-open";
  std::ofstream(program) << "#!/usr/bin/python3\n"
                         << "import os, time\n"
                         << "open('" << pid_file.string()
                         << ".part', 'w').write(str(os.getpid()))\n"
                         << "os.rename('" << pid_file.string() << ".part', '" << pid_file.string()
                         << "')\n"
                         << "time.sleep(30)\n";
  fs::permissions(program, fs::perms::owner_all);
  ASSERT_TRUE(platform::make_shell()->open("https://example.org"));
  pid_t pid = 0;
  for (int i = 0; i < 500 && pid == 0; ++i) {
    std::ifstream(pid_file) >> pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  // The shell's reaper takes the ended child; until then it is a zombie, which ended too.
  bool ended = false;
  for (int i = 0; i < 500 && !ended; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string skip;
    char state = 'R';
    ended = !(stat >> skip >> skip >> state) || state == 'Z';
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended) << "the opened program did not end on SIGTERM";
  if (!ended) {
    ::kill(pid, SIGKILL);
  }
}

TEST_F(ShellTest, MissingOpenerIsFalse) {
  ::setenv("PATH", dir.string().c_str(), 1);  // no xdg-open anywhere on it
  EXPECT_FALSE(platform::make_shell()->open("https://example.org"));
}

}  // namespace
}  // namespace pelorin
