// The Linux interrupt watcher with real signals, each case in a process of its own (a death
// test), since the watcher changes the signal mask and the process's stop signals.
#include "platform/interrupt_watcher.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace pelorin::platform {
namespace {

using namespace std::chrono_literals;

constexpr std::array<int, 3> STOP_SIGNALS = {SIGINT, SIGTERM, SIGHUP};

class InterruptWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Waits until the flag is set; ends the process with status 3 when it is not within 10 s.
void wait_for(const std::atomic<bool>& flag) {
  for (int i = 0; i < 1000 && !flag.load(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  if (!flag.load()) {
    std::_Exit(3);
  }
}

// Lets a signal sent to the process end it; status 4 when none did.
[[noreturn]] void linger() {
  std::this_thread::sleep_for(10s);
  std::_Exit(4);
}

// The blocked signals of one thread, from /proc.
std::string blocked_signals_of_thread(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) == 0) {
      return line;
    }
  }
  return {};
}

bool blocks(const std::string& sig_blk, int signal) {
  const unsigned long long mask = std::stoull(sig_blk.substr(sig_blk.find('\t') + 1), nullptr, 16);
  return ((mask >> (signal - 1)) & 1ULL) != 0;
}

TEST_F(InterruptWatcherTest, WithoutAHandlerAStopSignalEndsTheProcessAsByDefault) {
  for (const int signal : STOP_SIGNALS) {
    EXPECT_EXIT(
        {
          const auto watcher = make_interrupt_watcher();
          ::kill(::getpid(), signal);
          linger();
        },
        ::testing::KilledBySignal(signal), "")
        << strsignal(signal);
  }
}

TEST_F(InterruptWatcherTest, TheFirstRequestCallsTheHandlerOnItsThreadAndASecondEndsTheProcess) {
  for (const int signal : STOP_SIGNALS) {
    EXPECT_EXIT(
        {
          const auto watcher = make_interrupt_watcher();
          std::atomic<bool> called{false};
          const InterruptHandling handling(*watcher, [&called] {
            std::array<char, 16> name{};
            pthread_getname_np(pthread_self(), name.data(), name.size());
            std::fprintf(stderr, "handled on %s\n", name.data());
            called = true;
          });
          ::kill(::getpid(), signal);
          wait_for(called);
          ::kill(::getpid(), SIGINT);
          linger();
        },
        ::testing::KilledBySignal(SIGINT), "handled on interrupt")
        << strsignal(signal);
  }
}

TEST_F(InterruptWatcherTest, AClearedHandlerGivesTheDefaultBack) {
  EXPECT_EXIT(
      {
        const auto watcher = make_interrupt_watcher();
        {
          const InterruptHandling handling(*watcher, [] { std::_Exit(5); });
        }
        ::kill(::getpid(), SIGTERM);
        linger();
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

// nohup: a SIGHUP the program was started to ignore stays ignored until a handler is set.
TEST_F(InterruptWatcherTest, ASignalIgnoredAtStartStaysIgnoredWithoutAHandler) {
  EXPECT_EXIT(
      {
        std::signal(SIGHUP, SIG_IGN);
        const auto watcher = make_interrupt_watcher();
        ::kill(::getpid(), SIGHUP);
        std::this_thread::sleep_for(300ms);
        std::atomic<bool> called{false};
        const InterruptHandling handling(*watcher, [&called] { called = true; });
        ::kill(::getpid(), SIGHUP);
        wait_for(called);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The signals stay blocked in every thread started after the watcher, so only the watcher
// takes them; when it ends, the main thread gets its mask back.
TEST_F(InterruptWatcherTest, ThreadsStartedLaterInheritTheBlockAndTheEndRestoresTheMask) {
  EXPECT_EXIT(
      {
        {
          const auto watcher = make_interrupt_watcher();
          std::string worker_mask;
          std::thread([&worker_mask] {
            worker_mask = blocked_signals_of_thread(static_cast<pid_t>(::gettid()));
          }).join();
          for (const int signal : STOP_SIGNALS) {
            if (!blocks(worker_mask, signal)) {
              std::_Exit(6);
            }
          }
        }
        const std::string main_mask = blocked_signals_of_thread(::gettid());
        std::_Exit(blocks(main_mask, SIGINT) || blocks(main_mask, SIGTERM) ? 7 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace pelorin::platform
