#pragma once

#include <QObject>
#include <QTimer>

#include <functional>
#include <optional>

namespace pelorin {

// Whether a tray host is there. Hosts come and go while the program runs (a panel that starts
// later, or is restarted), and Qt offers no public signal for it, so it is asked at a modest
// rate.
class TrayPresence : public QObject {
  Q_OBJECT

 public:
  static constexpr int POLL_INTERVAL_MS = 2000;
  using Probe = std::function<bool()>;

  // The default probe is QSystemTrayIcon::isSystemTrayAvailable().
  explicit TrayPresence(QObject* parent = nullptr);

  // Both only before start().
  void set_probe(Probe probe) { _probe = std::move(probe); }
  void set_interval(int milliseconds) { _timer.setInterval(milliseconds); }

  // Asks at once and then at every interval; `changed` follows the first answer and each change.
  void start();

 signals:
  void changed(bool available);

 private:
  void _check();

  Probe _probe;
  QTimer _timer;
  std::optional<bool> _available;
};

}  // namespace pelorin
