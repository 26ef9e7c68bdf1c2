#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "tray_app/tray_icon.h"

namespace pelorin {

// The icon the renderer handed over, shared by every part of the tray; absent before the
// renderer made it and after its loop ended. Any thread may call.
class TrayIconHandle {
 public:
  void attach(std::shared_ptr<TrayIcon> icon);
  void release();
  std::shared_ptr<TrayIcon> get() const;
  // A balloon; a failure is printed, the caller goes on.
  void notify(const std::string& title, const std::string& message) const;
  // Rebuilds the menu; a failure shows at the next rebuild.
  void refresh() const;
  void stop() const;

 private:
  mutable std::mutex _mutex;
  std::shared_ptr<TrayIcon> _icon;
};

}  // namespace pelorin
