#pragma once

#include <functional>
#include <memory>

#include "platform/interrupt_watcher.h"
#include "tray_app/tray_icon.h"

namespace pelorin {

// The program's entry apart from the renderer: settings, log switch, single instance, then
// the tray application on the given host, where Ctrl-C and SIGTERM are an Exit. Returns the
// exit status.
int tray_main(const std::function<std::unique_ptr<TrayHost>()>& make_host,
              platform::InterruptWatcher& interrupts);

}  // namespace pelorin
