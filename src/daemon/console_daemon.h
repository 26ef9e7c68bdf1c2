#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/interrupt_watcher.h"
#include "platform/port_words.h"

namespace pelorin {

inline constexpr std::string_view PORT_OPTION_HELP =
    port_text("COM port to use (skips the interactive prompt)",
              "Serial port to use (skips the interactive prompt)");

struct DaemonOptions {
  std::optional<std::string> port;
  bool verbose = false;
  bool estimate_temps = false;
};

// The console daemon from the facility check to the last clean-up. Returns the exit status:
// 0 after an interrupt, 1 when there is no port to use (AUTO waits for one instead),
// MISSING_FACILITY_EXIT_STATUS when a required facility is missing. Ctrl-C stops it in order
// once the port is chosen; before, the watcher's default ends the process.
int run_console_daemon(const DaemonOptions& options, platform::InterruptWatcher& interrupts);

}  // namespace pelorin
