/*
 * Turns a yes/no probe into a signal: start(), the notices and the timer all run _check(), which
 * emits only when the answer differs from the last one.
 */
#include "tray_app/qt/tray_presence.h"

#include <QSystemTrayIcon>

#include "tray_app/qt/tray_host_notices.h"

namespace pelorin {

TrayPresence::TrayPresence(QObject* parent)
    : QObject(parent), _probe([] { return QSystemTrayIcon::isSystemTrayAvailable(); }) {
  _timer.setInterval(0);
  connect(&_timer, &QTimer::timeout, this, [this] { _check(); });
}

TrayPresence::~TrayPresence() = default;

void TrayPresence::start() {
  if (_follow_notices && _notices == nullptr) {
    // Before the first check: a host that comes during it is told of afterwards.
    _notices = new TrayHostNotices(this);
    connect(_notices, &TrayHostNotices::maybe_changed, this, [this] { _check(); });
  }
  _check();
  if (_timer.interval() > 0) {
    _timer.start();
  }
}

void TrayPresence::_check() {
  const bool now = _probe && _probe();
  // Before the first check the optional is empty and equals neither bool, so even a first false is
  // emitted.
  if (_available == now) {
    return;
  }
  _available = now;
  emit changed(now);
}

}  // namespace pelorin
