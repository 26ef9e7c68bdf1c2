#pragma once

#include <functional>
#include <memory>
#include <string>

#include "tray_app/tray_icon_handle.h"
#include "tray_app/tray_services.h"
#include "tray_app/tray_state.h"

namespace pelorin {

// True for http and https addresses, the only download addresses handed to the desktop.
bool is_web_address(const std::string& url);

// Hands out the object that owns the tray's parts, so that work which may outlive a call (a
// thread, a prompt window) keeps it alive or sees that it is gone.
using TrayOwner = std::function<std::weak_ptr<void>()>;

// The update checks (at start, after a new firmware version, by hand), what they tell, and the
// menu's download entries.
class UpdateNotifications {
 public:
  UpdateNotifications(const TrayServices& services, TrayState& state, TrayIconHandle& icon,
                      TrayOwner owner);

  // Runs one check on its own thread, which keeps the owner alive until it ends.
  void start_check(const char* thread_name, bool manual);
  void run_update_check(bool manual = false);
  std::string update_summary(const UpdateInfo& info) const;
  void show_update_notification(const std::string& summary);
  void on_host_update_clicked();
  void on_firmware_update_clicked();
  void on_check_updates_clicked();

 private:
  void _open_download(const std::string& chosen, const std::string& fallback,
                      const std::string& message);

  const TrayServices& _services;
  TrayState& _state;
  TrayIconHandle& _icon;
  TrayOwner _owner;
};

}  // namespace pelorin
