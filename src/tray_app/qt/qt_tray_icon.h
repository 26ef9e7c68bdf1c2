#pragma once

#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tray_app/qt/fallback_window.h"
#include "tray_app/qt/tray_presence.h"
#include "tray_app/tray_icon.h"

class QAction;
class QMenu;
class QWidget;

namespace pelorin {

// Adds the items to a Qt menu: check and radio items get their marks from the predicates
// (consecutive radio items share one exclusive group), the default item is bold, submenus
// become child menus. Returns the checkable actions with their predicates.
std::vector<std::pair<QAction*, std::function<bool()>>> render_menu_items(
    QMenu& menu, const std::vector<MenuItem>& items);

// The tray icon on the GUI thread: a QSystemTrayIcon with the menu rendered from the
// producer, or, while no tray host is there, the fallback window with the same menu. Its
// methods run on the GUI thread only; QtTrayIconHandle brings calls there.
class QtTrayController : public QObject {
  Q_OBJECT

 public:
  // Makes the weather location window, not yet shown; throws when it cannot be made.
  using PromptFactory = std::function<QWidget*(std::shared_ptr<WeatherPromptLogic>)>;

  explicit QtTrayController(const TrayIconSetup& setup, QObject* parent = nullptr);
  ~QtTrayController() override;

  // Replaces how the weather location window is made (tests make one that fails).
  void set_prompt_factory(PromptFactory factory) { _make_prompt = std::move(factory); }
  // Replaces how a tray host is found by a probe of the caller's own, asked at show() and then
  // at every interval instead of at the system's notices; only before show().
  void set_tray_probe(TrayPresence::Probe probe, int interval_ms);

  void set_image(const RgbaImage& image);
  void set_title(const std::string& title);
  void rebuild_menu();
  void notify(const std::string& title, const std::string& message);
  void open_weather_prompt(std::shared_ptr<WeatherPromptLogic> prompt);
  void activate_default();
  // Shows the icon in the tray, or the fallback window while there is no tray host, and
  // follows the host as it comes and goes.
  void show();

  QMenu* menu() const { return _menu.get(); }
  QSystemTrayIcon& tray() { return _tray; }
  FallbackWindow& window() { return _window; }
  // After show(): whether the icon is in the tray (else the window is shown).
  bool in_tray() const { return _in_tray; }
  const std::vector<std::pair<std::string, std::string>>& shown_notifications() const {
    return _notifications;
  }
  int menu_builds() const { return _builds; }

 private:
  void _refresh_marks();
  void _place(bool tray_available);

  std::function<std::vector<MenuItem>()> _producer;
  PromptFactory _make_prompt;
  QSystemTrayIcon _tray;
  FallbackWindow _window;
  TrayPresence _presence;
  bool _in_tray = false;
  std::unique_ptr<QMenu> _menu;
  std::vector<MenuItem> _items;
  std::vector<std::pair<QAction*, std::function<bool()>>> _marks;
  std::vector<std::pair<std::string, std::string>> _notifications;
  bool _rebuild_pending = false;
  int _builds = 0;
};

// The TrayIcon the application holds: every call is queued to the controller's thread, and
// calls after the controller is gone do nothing (opening the prompt then throws).
class QtTrayIconHandle : public TrayIcon {
 public:
  explicit QtTrayIconHandle(QtTrayController* controller) : _controller(controller) {}
  void set_image(const RgbaImage& image) override;
  void set_title(const std::string& title) override;
  void update_menu() override;
  void notify(const std::string& title, const std::string& message) override;
  void stop() override;
  // Returns once the window is shown; throws with the reason when it cannot be made. From the
  // GUI thread it is made at once; from another thread the caller waits for the GUI thread.
  void open_weather_prompt(std::shared_ptr<WeatherPromptLogic> prompt) override;
  // Called on the GUI thread before the controller goes; later calls do nothing.
  void detach();

 private:
  template <typename Fn>
  void _post(Fn fn);

  std::mutex _mutex;
  QPointer<QtTrayController> _controller;
};

// Runs the icon on the thread of the QApplication, which must exist.
class QtTrayHost : public TrayHost {
 public:
  void run(const TrayIconSetup& setup,
           const std::function<void(std::shared_ptr<TrayIcon>)>& created) override;
};

}  // namespace pelorin
