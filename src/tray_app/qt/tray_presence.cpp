#include "tray_app/qt/tray_presence.h"

#include <QSystemTrayIcon>

namespace pelorin {

TrayPresence::TrayPresence(QObject* parent)
    : QObject(parent), _probe([] { return QSystemTrayIcon::isSystemTrayAvailable(); }) {
  _timer.setInterval(POLL_INTERVAL_MS);
  connect(&_timer, &QTimer::timeout, this, [this] { _check(); });
}

void TrayPresence::start() {
  _check();
  _timer.start();
}

void TrayPresence::_check() {
  const bool now = _probe && _probe();
  if (_available == now) {
    return;
  }
  _available = now;
  emit changed(now);
}

}  // namespace pelorin
