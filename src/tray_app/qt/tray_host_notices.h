#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>

namespace pelorin {

// Tells when a tray host may have come or gone, as the system reports it: on X11 the events
// that come with a change of the tray selection's owner (a new host announces itself to the
// root window, a host's window is destroyed), on the session bus the owner of the
// StatusNotifierWatcher name and its host registrations. These are the two kinds of tray that
// Qt uses on Linux, so between two notices the answer of the tray check stays the same. A
// notice comes after Qt has handled the event, so a check then sees the new state.
class TrayHostNotices : public QObject, private QAbstractNativeEventFilter {
  Q_OBJECT

 public:
  static constexpr const char* WATCHER_SERVICE = "org.kde.StatusNotifierWatcher";
  static constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";

  explicit TrayHostNotices(QObject* parent = nullptr);
  ~TrayHostNotices() override;
  TrayHostNotices(const TrayHostNotices&) = delete;
  TrayHostNotices& operator=(const TrayHostNotices&) = delete;

 signals:
  void maybe_changed();

 private slots:
  void _notice();

 private:
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;
  void _watch_session_bus();

  bool _filtering = false;
  bool _pending = false;
};

}  // namespace pelorin
