#pragma once

#include <QObject>
#include <QTimer>

#include <functional>
#include <optional>

namespace pelorin {

class TrayHostNotices;

// Whether a tray host is there. Hosts come and go while the program runs (a panel that starts
// later, or is restarted); the host is asked at start and again whenever the system tells of
// a change (TrayHostNotices), never on a clock unless an interval is set.
class TrayPresence : public QObject {
  Q_OBJECT

 public:
  using Probe = std::function<bool()>;

  // The default probe is QSystemTrayIcon::isSystemTrayAvailable().
  explicit TrayPresence(QObject* parent = nullptr);
  ~TrayPresence() override;

  // All three only before start(). With an interval of 0, the default, nothing asks on a clock.
  void set_probe(Probe probe) { _probe = std::move(probe); }
  void set_interval(int milliseconds) { _timer.setInterval(milliseconds); }
  // Whether the system's notices are followed (by default they are).
  void set_follow_notices(bool follow) { _follow_notices = follow; }

  // Asks at once and then at each notice (and interval); `changed` follows the first answer
  // and each change.
  void start();

 signals:
  void changed(bool available);

 private:
  void _check();

  Probe _probe;
  QTimer _timer;
  bool _follow_notices = true;
  TrayHostNotices* _notices = nullptr;
  std::optional<bool> _available;
};

}  // namespace pelorin
