#include "config_mgr/autostart.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include "common/line_printer.h"
#include "platform/executable_path.h"

namespace pelorin {
namespace {

// Tries the executable's own folder first, then share/pelorin next to that folder: for
// /usr/bin/app this is /usr/share/pelorin/favicon-32.png. The path is empty when neither is a
// regular file.
std::filesystem::path icon_beside(const std::filesystem::path& executable) {
  for (const auto& candidate :
       {executable.parent_path() / "favicon-32.png",
        executable.parent_path().parent_path() / "share" / "pelorin" / "favicon-32.png"}) {
    // With an error code, a candidate that cannot be examined is passed over instead of throwing.
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) {
      return candidate;
    }
  }
  return {};
}

}  // namespace

std::string get_executable_target() {
  // Appended, not "literal" + string: GCC 12 at -O2 reports an overlapping copy inside
  // libstdc++ for the latter.
  std::string target = "\"";
  target += platform::current_executable_path().string();
  target += '"';
  return target;
}

bool is_autostart_configured(platform::AutostartRegistry& registry) {
  try {
    return registry.is_registered();
  } catch (const std::exception&) {
    return false;
  }
}

bool is_autostart_configured() {
  try {
    return is_autostart_configured(*platform::make_autostart_registry());
  } catch (const std::exception&) {
    return false;
  }
}

bool set_autostart(platform::AutostartRegistry& registry, bool enable) {
  if (!enable) {
    try {
      registry.unregister();
    } catch (const std::exception&) {
      // removal never reports a failure
    }
    return true;
  }
  try {
    const std::filesystem::path executable = platform::current_executable_path();
    registry.register_executable(executable, icon_beside(executable));
    return true;
  } catch (const std::exception& e) {
    print_line(platform::autostart_failure_text() + std::string(e.what()));
    return false;
  }
}

bool set_autostart(bool enable) {
  try {
    return set_autostart(*platform::make_autostart_registry(), enable);
  } catch (const std::exception& e) {
    if (enable) {
      print_line(platform::autostart_failure_text() + std::string(e.what()));
      return false;
    }
    return true;
  }
}

void open_data_folder(platform::Shell& shell, const std::function<std::string()>& data_dir) {
  const std::string dir = data_dir();
  try {
    // The shell may fail by returning false or by throwing; both end as a printed line.
    if (!shell.open(dir)) {
      print_line("Failed to open data directory: the desktop could not open " + dir);
    }
  } catch (const std::exception& e) {
    print_line(std::string("Failed to open data directory: ") + e.what());
  }
}

}  // namespace pelorin
