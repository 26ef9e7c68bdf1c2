#include <iostream>

#include "platform/interrupt_watcher.h"
#include "platform/standard_streams.h"
#include "tray_app/tray_main.h"
#include "tray_app/win32/win32_command_line.h"
#include "tray_app/win32/win32_tray_icon.h"

int main(int argc, char** argv) {
  if (argc > 1) {
    // Only a command line can ask for text; a plain start stays without a console.
    pelorin::attach_parent_console_for_output();
  }
  // What is still missing of the standard streams leads to the null device.
  pelorin::platform::prepare_standard_streams();
  if (const auto status =
          pelorin::parse_win32_tray_command_line(argc, argv, std::cout, std::cerr)) {
    std::cout.flush();
    return *status;
  }
  const auto interrupts = pelorin::platform::make_interrupt_watcher();
  return pelorin::tray_main([] { return std::make_unique<pelorin::Win32TrayHost>(); }, *interrupts);
}
