// The power monitor's hidden window, sent the broadcasts that Windows sends on sleep and wake.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "platform/power_monitor.h"

namespace pelorin::platform {
namespace {

// FindWindowW searches top-level windows and not message-only ones, so the monitor's window must
// be top-level to be found here. Null means that no window of this class exists.
HWND monitor_window() {
  return FindWindowW(L"PelorinPowerMonitor", nullptr);
}

TEST(WindowsPowerMonitorTest, BroadcastsReachTheCallbacksOnTheMonitorsThread) {
  // Atomic because the callbacks run on the monitor's thread while the test reads the values on
  // its own.
  std::atomic<int> sleeps{0};
  std::atomic<int> resumes{0};
  std::atomic<DWORD> callback_thread{0};
  PowerCallbacks callbacks;
  callbacks.before_sleep = [&] {
    callback_thread = GetCurrentThreadId();
    ++sleeps;
  };
  callbacks.after_resume = [&] { ++resumes; };
  auto monitor = make_power_monitor(callbacks);
  ASSERT_NE(monitor, nullptr);
  const HWND window = monitor_window();
  ASSERT_NE(window, nullptr);

  // SendMessage returns once the window has handled it, as the system's broadcast does.
  EXPECT_EQ(SendMessageW(window, WM_POWERBROADCAST, PBT_APMSUSPEND, 0), TRUE);
  EXPECT_EQ(sleeps.load(), 1);
  EXPECT_EQ(resumes.load(), 0);
  // The id is stored before sleeps is raised, so with sleeps at 1 this compares a real thread id
  // and not the initial 0.
  EXPECT_NE(callback_thread.load(), GetCurrentThreadId());
  SendMessageW(window, WM_POWERBROADCAST, PBT_APMRESUMESUSPEND, 0);  // user present: no second
  SendMessageW(window, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0);
  EXPECT_EQ(resumes.load(), 1);
  EXPECT_EQ(sleeps.load(), 1);

  monitor.reset();
  // There is no wait here: the window must be gone by the time the monitor's destructor returns.
  EXPECT_EQ(monitor_window(), nullptr) << "the window outlived the monitor";
}

TEST(WindowsPowerMonitorTest, AFailingCallbackDoesNotEndTheMonitor) {
  std::atomic<int> resumes{0};
  PowerCallbacks callbacks;
  // The exception has to be caught before it leaves the window's message handling; the resume sent
  // next shows that the thread and its window are still at work.
  callbacks.before_sleep = [] { throw std::runtime_error("port gone"); };
  callbacks.after_resume = [&] { ++resumes; };
  auto monitor = make_power_monitor(callbacks);
  ASSERT_NE(monitor, nullptr);
  SendMessageW(monitor_window(), WM_POWERBROADCAST, PBT_APMSUSPEND, 0);
  SendMessageW(monitor_window(), WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0);
  EXPECT_EQ(resumes.load(), 1);
}

}  // namespace
}  // namespace pelorin::platform
