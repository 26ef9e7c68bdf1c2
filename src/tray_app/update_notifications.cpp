/*
 * Runs update checks and turns their results into balloons, menu entries and download pages.
 * start_check puts run_update_check on a detached thread; that stores the result in the shared
 * state, announces it and has the menu rebuilt. The download handlers later read the stored result
 * and open its address, or a page of the website when there is none to use. A manual check also
 * reports failure and "up to date" to the user, while an automatic one only prints them.
 */
#include "tray_app/update_notifications.h"

#include <algorithm>
#include <exception>

#include "common/address_settings.h"
#include "common/exception_kind.h"
#include "common/line_printer.h"
#include "common/named_thread.h"
#include "common/text.h"
#include "common/trace.h"
#include "version.h"

namespace pelorin {

bool is_web_address(const std::string& url) {
  const bool scheme = starts_with_ci(url, "https://") || starts_with_ci(url, "http://");
  const std::size_t host_at = url.find("://") + 3;
  const bool has_host = scheme && host_at < url.size() && url[host_at] != '/';
  // Refuses spaces, control characters and DEL anywhere in the address. Taking the bytes as
  // unsigned char matters: as signed values, bytes above 0x7F would be negative and count as
  // control characters.
  const bool clean =
      std::none_of(url.begin(), url.end(), [](unsigned char c) { return c <= ' ' || c == 0x7F; });
  return scheme && has_host && clean;
}

UpdateNotifications::UpdateNotifications(const TrayServices& services, TrayState& state,
                                         TrayIconHandle& icon, TrayOwner owner)
    : _services(services), _state(state), _icon(icon), _owner(std::move(owner)) {}

// Joins the parts that have an update, as in "Host 1.2 -> 1.3, Firmware 2.0 -> 2.1". An empty
// result means there is nothing new, and run_update_check relies on that.
std::string UpdateNotifications::update_summary(const UpdateInfo& info) const {
  std::string summary;
  if (info.host_update_available) {
    summary = "Host " + info.current_host + " -> " + info.latest_host;
  }
  if (info.client_update_available) {
    std::string current = info.current_client;
    if (current.empty()) {
      current = _state.client_version();
    }
    const std::string part = current.empty() ? "Firmware -> " + info.latest_client
                                             : "Firmware " + current + " -> " + info.latest_client;
    summary += summary.empty() ? part : ", " + part;
  }
  return summary;
}

void UpdateNotifications::start_check(const char* thread_name, bool manual) {
  // The check may outlast Exit; the thread keeps the owner of this object alive until it ends.
  std::shared_ptr<void> keep = _owner().lock();
  // With the owner gone nothing could keep this object alive for the thread, so none is started
  // and the caller gets the exception.
  if (!keep) {
    throw std::bad_weak_ptr();
  }
  // Nothing waits for the check, so it reports its own failures; none may end the program.
  start_named_thread(thread_name, [keep = std::move(keep), this, manual] {
    try {
      run_update_check(manual);
    } catch (...) {
      print_line("Update check failed: " + current_exception_text());
    }
  }).detach();
}

void UpdateNotifications::run_update_check(bool manual) {
  const std::string client = _state.client_version();
  std::optional<UpdateInfo> info;
  try {
    info = _services.check_for_updates(HOST_VERSION, client);
  } catch (...) {
    // The check answers absent for what it expects; anything else is a fault worth a trace.
    trace("Update check failed: " + current_exception_text());
    info.reset();
  }
  // Fetched after the check, which may take long enough for the icon to appear or go away. From
  // here on the shared pointer keeps it alive.
  const std::shared_ptr<TrayIcon> icon = _icon.get();
  if (!info) {
    print_line("Update check: could not reach update server.");
    if (manual && icon) {
      try {
        icon->notify("Pelorin", "Could not reach update server. Check your internet connection.");
      } catch (...) {
        trace("Update notification failed: " + current_exception_text());
      }
    }
    return;
  }
  // Stored before the balloon and the menu rebuild, so both the new entries and a click on them
  // find this result. A failed check has returned by now and leaves the earlier result in place.
  _state.set_update_info(*info);
  const std::string summary = update_summary(*info);
  if (!summary.empty()) {
    print_line("Update available: " + summary);
    show_update_notification(summary);
  } else {
    print_line("Update check: all versions are up to date.");
    if (manual && icon) {
      const std::string version = _state.client_version();
      const std::string fw = version.empty() ? "" : " (Firmware: v" + version + ")";
      try {
        icon->notify("Pelorin Up to Date",
                     std::string("Host v") + HOST_VERSION + fw + " is the latest version.");
      } catch (...) {
        trace("Update notification failed: " + current_exception_text());
      }
    }
  }
  // Done even when nothing is new, so that entries left from an earlier check disappear.
  if (icon) {
    try {
      icon->update_menu();
    } catch (...) {
      trace("Menu update after the update check failed: " + current_exception_text());
    }
  }
}

void UpdateNotifications::show_update_notification(const std::string& summary) {
  _icon.notify("Pelorin Update Available", summary + "\nRight-click tray icon to download.");
}

void UpdateNotifications::_open_download(const std::string& chosen, const std::string& fallback,
                                         const std::string& message) {
  // An empty choice, as before the first check or when the result names no address, takes the
  // fallback directly and without the "Ignoring" message.
  std::string url = chosen.empty() ? fallback : chosen;
  if (!is_web_address(url)) {
    // Manifest addresses are outside input: only web pages go to the desktop's handler.
    print_line("Ignoring download address that is not an http or https address: " + url);
    url = fallback;
  }
  print_line(message + url);
  try {
    _services.open_url(url);
  } catch (...) {
    // the outcome of the opening is not looked at, but a fault is worth a trace
    trace("Opening the download page failed: " + current_exception_text());
  }
}

void UpdateNotifications::on_host_update_clicked() {
  const std::optional<UpdateInfo> info = _state.update_info();
  _open_download(info ? info->host_download_url : "",
                 website_url() + "/downstall/latest/pelorin/" + _platform_key(),
                 "Opening host application update URL: ");
}

void UpdateNotifications::on_firmware_update_clicked() {
  const std::optional<UpdateInfo> info = _state.update_info();
  _open_download(info ? info->firmware_download_url : "",
                 website_url() + "/pl/downstall#firmware-hub", "Opening firmware update URL: ");
}

void UpdateNotifications::on_check_updates_clicked() {
  print_line("Manual update check requested by user...");
  start_check("ManualUpdateCheck", true);
}

}  // namespace pelorin
