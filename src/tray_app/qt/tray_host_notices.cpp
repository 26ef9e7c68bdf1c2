#include "tray_app/qt/tray_host_notices.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>

#include <cstdint>

#include <QDBusConnection>
#include <QDBusServiceWatcher>

namespace pelorin {
namespace {

// Codes of the X11 core protocol (the high bit marks a sent event). A new tray host sends a
// MANAGER client message to the root window; the host's window going is a DestroyNotify,
// which Qt asks for once it has found that window. Both are rare while the desktop is quiet.
constexpr std::uint8_t X11_EVENT_CODE_MASK = 0x7F;
constexpr std::uint8_t X11_DESTROY_NOTIFY = 17;
constexpr std::uint8_t X11_CLIENT_MESSAGE = 33;

}  // namespace

TrayHostNotices::TrayHostNotices(QObject* parent) : QObject(parent) {
  if (QGuiApplication::platformName() == QLatin1String("xcb")) {
    QCoreApplication::instance()->installNativeEventFilter(this);
    _filtering = true;
  }
  _watch_session_bus();
}

TrayHostNotices::~TrayHostNotices() {
  if (_filtering && QCoreApplication::instance() != nullptr) {
    QCoreApplication::instance()->removeNativeEventFilter(this);
  }
}

bool TrayHostNotices::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
  if (type != "xcb_generic_event_t" || message == nullptr) {
    return false;
  }
  // The first byte of every xcb event is its code.
  const std::uint8_t code = *static_cast<const std::uint8_t*>(message) & X11_EVENT_CODE_MASK;
  if ((code == X11_CLIENT_MESSAGE || code == X11_DESTROY_NOTIFY) && !_pending) {
    // Qt has not seen the event yet: the notice waits until it has.
    _pending = true;
    QMetaObject::invokeMethod(this, "_notice", Qt::QueuedConnection);
  }
  return false;  // Qt handles every event as usual
}

void TrayHostNotices::_watch_session_bus() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    return;  // no bus, no tray host on it
  }
  auto* watcher = new QDBusServiceWatcher(QString::fromLatin1(WATCHER_SERVICE), bus,
                                          QDBusServiceWatcher::WatchForOwnerChange, this);
  connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this, &TrayHostNotices::_notice);
  // A host (the panel) may register with a watcher that was there before it.
  for (const char* name : {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"}) {
    bus.connect(QString::fromLatin1(WATCHER_SERVICE), QString::fromLatin1(WATCHER_PATH),
                QString::fromLatin1(WATCHER_SERVICE), QString::fromLatin1(name), this,
                SLOT(_notice()));
  }
}

void TrayHostNotices::_notice() {
  _pending = false;
  emit maybe_changed();
}

}  // namespace pelorin
