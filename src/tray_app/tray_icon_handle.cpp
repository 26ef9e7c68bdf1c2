/*
 * Shares one icon between threads. Callers copy the pointer under the lock and use it after
 * unlocking, so a slow icon call does not block attach or release, and a release meanwhile cannot
 * destroy the icon in use. Without an icon, calls do nothing.
 */
#include "tray_app/tray_icon_handle.h"

#include <exception>

#include "common/line_printer.h"

namespace pelorin {

void TrayIconHandle::attach(std::shared_ptr<TrayIcon> icon) {
  std::lock_guard lock(_mutex);
  _icon = std::move(icon);
}

void TrayIconHandle::release() {
  std::lock_guard lock(_mutex);
  _icon.reset();
}

std::shared_ptr<TrayIcon> TrayIconHandle::get() const {
  std::lock_guard lock(_mutex);
  return _icon;
}

void TrayIconHandle::notify(const std::string& title, const std::string& message) const {
  const std::shared_ptr<TrayIcon> icon = get();
  if (!icon) {
    return;
  }
  // A failed balloon costs only a printed line; the caller carries on.
  try {
    icon->notify(title, message);
  } catch (const std::exception& e) {
    print_line(std::string("Balloon notification failed: ") + e.what());
  }
}

void TrayIconHandle::refresh() const {
  if (const std::shared_ptr<TrayIcon> icon = get()) {
    try {
      icon->update_menu();
    } catch (...) {
      // a failed rebuild shows at the next one
    }
  }
}

void TrayIconHandle::stop() const {
  if (const std::shared_ptr<TrayIcon> icon = get()) {
    icon->stop();
  }
}

}  // namespace pelorin
