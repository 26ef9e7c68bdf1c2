#pragma once

#include <functional>

#include "tray_app/tray_services.h"

namespace pelorin {

// The real collaborators: settings file, samplers, serial ports, session loop, update check,
// autostart, desktop shell. The log switch comes from the caller, which owns the logging.
TrayServices production_services(std::function<std::string(bool)> setup_file_logging);

}  // namespace pelorin
