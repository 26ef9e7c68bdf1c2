#pragma once

#include <functional>
#include <memory>

#include "tray_app/tray_icon.h"

namespace pelorin {

// The program's entry apart from the renderer: settings, log switch, single instance, then
// the tray application on the given host. Returns the exit status.
int tray_main(const std::function<std::unique_ptr<TrayHost>()>& make_host);

}  // namespace pelorin
