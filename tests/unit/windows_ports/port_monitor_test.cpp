// The Windows port monitor looks its calls up at run time: this program loads even where the
// system lacks them (Wine 8), and the monitor says once why it gives no notifications.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "platform/port_monitor.h"
#include "support/line_capture.h"
#include "unit/windows/wine_check.h"

namespace pelorin::platform {
namespace {

TEST(WindowsPortMonitor, StartsOrSaysOnceWhyNot) {
  test::LineCapture capture(test::LineCapture::TRACING);
  std::atomic<int> calls{0};
  auto monitor = make_port_monitor("COM5", [&](const std::string&) { ++calls; });
  const auto said = capture.starting_with("Port monitor: ");
  ASSERT_EQ(said.size(), 1u);
  const bool started = monitor != nullptr;
  if (started) {
    EXPECT_EQ(said[0], "Port monitor: COM port device notifications");
    monitor.reset();  // returns: it waits only for callbacks in progress
  } else {
    EXPECT_EQ(said[0].rfind("Port monitor: no device notifications (", 0), 0u) << said[0];
  }
  if (test::running_under_wine()) {
    std::printf("under Wine the monitor %s\n", started ? "started" : "is unavailable");
  }
}

}  // namespace
}  // namespace pelorin::platform
