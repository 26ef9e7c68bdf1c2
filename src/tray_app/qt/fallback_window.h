#pragma once

#include <QWidget>

class QIcon;
class QLabel;
class QMenu;
class QToolButton;

namespace pelorin {

// Where no tray host exists, this window stands in for the icon: the status icon and text,
// the tray's own menu behind one button, the last notification, and why the window is there.
// Closing it minimises it, so the user keeps a way back; Exit in the menu ends the program.
class FallbackWindow : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char* NO_TRAY_REASON =
      "No system tray was found, so Pelorin shows this window. On GNOME, install and enable the "
      "AppIndicator extension (gnome-shell-extension-appindicator) and start Pelorin again to "
      "get the tray icon.";

  explicit FallbackWindow(QWidget* parent = nullptr);

  void set_image(const QIcon& icon);
  void set_status(const QString& text);
  // The menu stays the caller's; the window only shows it.
  void set_menu(QMenu* menu);
  // A notification that the tray would show as a balloon.
  void show_notice(const QString& title, const QString& message);
  // Shows the window, not minimised, in front.
  void present();

  QToolButton* menu_button() const { return _menu_button; }
  QLabel* icon_label() const { return _icon; }
  QLabel* status_label() const { return _status; }
  QLabel* notice_label() const { return _notice; }
  QLabel* reason_label() const { return _reason; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void _fit();

  QLabel* _icon = nullptr;
  QLabel* _status = nullptr;
  QToolButton* _menu_button = nullptr;
  QLabel* _notice = nullptr;
  QLabel* _reason = nullptr;
};

}  // namespace pelorin
