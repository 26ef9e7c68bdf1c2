#pragma once

#include <exception>
#include <functional>
#include <string>

#include "common/trace.h"

namespace pelorin::platform {

// Runs one of a power monitor's callbacks. A failure is traced and goes no further: the
// monitor's thread must go on listening for the next notice.
inline void run_power_callback(const std::function<void()>& callback, const char* when) {
  if (!callback) {
    return;
  }
  try {
    callback();
  } catch (const std::exception& error) {
    trace(std::string("[power] failure ") + when + ": " + error.what());
  } catch (...) {
    trace(std::string("[power] failure ") + when);
  }
}

}  // namespace pelorin::platform
