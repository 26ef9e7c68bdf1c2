/*
 * Looks for newer host and firmware versions and tells the user by printed messages, tray balloons
 * and the tray menu. A check runs on its own detached thread and stores its answer in
 * _update_info; the click handlers later read the download addresses from there. _mutex guards
 * that answer and _client_version, and is held only while they are copied or replaced, not during
 * calls to the services or the icon.
 */
#include <exception>

#include "common/address_settings.h"
#include "common/exception_kind.h"
#include "common/named_thread.h"
#include "common/trace.h"
#include "tray_app/pelorin_tray_app.h"
#include "version.h"

namespace pelorin {

// An empty result means that neither update flag is set. With host 1.2 -> 1.3 and a firmware
// update to 2.0 whose current version is unknown, the text is "Host 1.2 -> 1.3, Firmware -> 2.0".
// It may take _mutex itself, so run_update_check() calls it after releasing the lock.
std::string PelorinTrayApp::update_summary(const UpdateInfo& info) const {
  std::string summary;
  if (info.host_update_available) {
    summary = "Host " + info.current_host + " -> " + info.latest_host;
  }
  if (info.client_update_available) {
    std::string current = info.current_client;
    if (current.empty()) {
      std::lock_guard lock(_mutex);
      current = _client_version;
    }
    const std::string part = current.empty() ? "Firmware -> " + info.latest_client
                                             : "Firmware " + current + " -> " + info.latest_client;
    summary += summary.empty() ? part : ", " + part;
  }
  return summary;
}

// The object must already be owned by a shared_ptr, since shared_from_this() throws otherwise.
void PelorinTrayApp::_start_update_thread(const char* name, bool manual) {
  // The check may outlast Exit; the thread keeps the application object alive until it ends.
  std::shared_ptr<PelorinTrayApp> self = shared_from_this();
  // Nothing waits for the check, so it reports its own failures; none may end the program.
  start_named_thread(name, [self, manual] {
    try {
      self->run_update_check(manual);
    } catch (...) {
      self->_print("Update check failed: " + current_exception_text());
    }
  }).detach();
}

// The manual flag decides only whether a failed check or an up-to-date answer also gets a balloon;
// an available update is announced either way. A failed check returns before _update_info is
// written, so the addresses from an earlier good check stay usable.
void PelorinTrayApp::run_update_check(bool manual) {
  std::string client;
  {
    // A copy is taken so that the lock is not held while the check waits for the server.
    std::lock_guard lock(_mutex);
    client = _client_version;
  }
  std::optional<UpdateInfo> info;
  try {
    info = _services.check_for_updates(HOST_VERSION, client);
  } catch (...) {
    // The check answers absent for what it expects; anything else is a fault worth a trace.
    trace("Update check failed: " + current_exception_text());
    info.reset();
  }
  const std::shared_ptr<TrayIcon> icon = _icon_copy();
  if (!info) {
    _print("Update check: could not reach update server.");
    if (manual && icon) {
      try {
        icon->notify("Pelorin", "Could not reach update server. Check your internet connection.");
      } catch (...) {
        trace("Update notification failed: " + current_exception_text());
      }
    }
    return;
  }
  {
    // Stored before the balloon goes out, so a click that follows it already finds the new
    // addresses.
    std::lock_guard lock(_mutex);
    _update_info = info;
  }
  const std::string summary = update_summary(*info);
  if (!summary.empty()) {
    _print("Update available: " + summary);
    show_update_notification(summary);
  } else {
    _print("Update check: all versions are up to date.");
    if (manual && icon) {
      std::string fw;
      {
        std::lock_guard lock(_mutex);
        // A known version 2.1 adds " (Firmware: v2.1)"; an unknown one leaves the firmware out of
        // the message.
        fw = _client_version.empty() ? "" : " (Firmware: v" + _client_version + ")";
      }
      try {
        icon->notify("Pelorin Up to Date",
                     std::string("Host v") + HOST_VERSION + fw + " is the latest version.");
      } catch (...) {
        trace("Update notification failed: " + current_exception_text());
      }
    }
  }
  // Also done when nothing is newer, because that answer has replaced _update_info as well.
  if (icon) {
    try {
      icon->update_menu();
    } catch (...) {
      trace("Menu update after the update check failed: " + current_exception_text());
    }
  }
}

void PelorinTrayApp::show_update_notification(const std::string& summary) {
  const std::shared_ptr<TrayIcon> icon = _icon_copy();
  if (!icon) {
    return;
  }
  try {
    icon->notify("Pelorin Update Available", summary + "\nRight-click tray icon to download.");
  } catch (const std::exception& e) {
    _print(std::string("Balloon notification failed: ") + e.what());
  }
}

// An empty choice takes the fallback silently, while one that is not a web address is reported
// first and then replaced.
void PelorinTrayApp::_open_download(const std::string& chosen, const std::string& fallback,
                                    const std::string& message) {
  std::string url = chosen.empty() ? fallback : chosen;
  if (!is_web_address(url)) {
    // Manifest addresses are outside input: only web pages go to the desktop's handler.
    _print("Ignoring download address that is not an http or https address: " + url);
    url = fallback;
  }
  // The address follows the message directly, so callers end the message with a space.
  _print(message + url);
  try {
    _services.open_url(url);
  } catch (...) {
    // the outcome of the opening is not looked at, but a fault is worth a trace
    trace("Opening the download page failed: " + current_exception_text());
  }
}

// Works before any check has succeeded: chosen then stays empty and the page for this platform
// opens.
void PelorinTrayApp::on_host_update_clicked() {
  std::string chosen;
  {
    // The address is copied under the lock because a check on its own thread may replace
    // _update_info at the same time.
    std::lock_guard lock(_mutex);
    if (_update_info) {
      chosen = _update_info->host_download_url;
    }
  }
  _open_download(chosen, website_url() + "/downstall/latest/pelorin/" + _platform_key(),
                 "Opening host application update URL: ");
}

// Takes the same path as the host update, but its fallback page does not depend on the platform.
void PelorinTrayApp::on_firmware_update_clicked() {
  std::string chosen;
  {
    std::lock_guard lock(_mutex);
    if (_update_info) {
      chosen = _update_info->firmware_download_url;
    }
  }
  _open_download(chosen, website_url() + "/pl/downstall#firmware-hub",
                 "Opening firmware update URL: ");
}

// Returns without waiting for the answer, which arrives as a balloon even when nothing is newer.
void PelorinTrayApp::on_check_updates_clicked() {
  _print("Manual update check requested by user...");
  _start_update_thread("ManualUpdateCheck", true);
}

}  // namespace pelorin
