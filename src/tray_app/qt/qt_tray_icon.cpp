#include "tray_app/qt/qt_tray_icon.h"

#include <QActionGroup>
#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <optional>
#include <stdexcept>

#include "common/line_printer.h"
#include "common/number_text.h"
#include "tray_app/qt/weather_prompt_dialog.h"

namespace pelorin {
namespace {

QIcon to_qicon(const RgbaImage& image) {
  QImage view(image.pixels.data(), image.width, image.height, qsizetype{image.width} * 4,
              QImage::Format_RGBA8888);
  return QIcon(QPixmap::fromImage(view.copy()));
}

// How long a caller off the GUI thread waits for that thread to take up the opening.
constexpr double PROMPT_OPEN_TIMEOUT_SECONDS = 10.0;

// The hand-over between a caller off the GUI thread and the window's making on it.
class PromptOpening {
 public:
  // On the GUI thread, before making the window: false when the caller has given up.
  bool start() {
    std::lock_guard lock(_mutex);
    if (_state == State::abandoned) {
      return false;
    }
    _state = State::started;
    return true;
  }
  // The outcome: nothing when the window is there, else why it is not.
  void finish(std::optional<std::string> error) {
    {
      std::lock_guard lock(_mutex);
      _state = State::done;
      _error = std::move(error);
    }
    _finished.notify_all();
  }
  // For the caller: nothing when the window opened, else the reason it did not. Gives up when
  // the GUI thread has not started on it within the timeout; once started, waits for the end.
  std::optional<std::string> wait(double timeout_seconds) {
    std::unique_lock lock(_mutex);
    const bool taken_up = _finished.wait_for(lock, std::chrono::duration<double>(timeout_seconds),
                                             [this] { return _state != State::waiting; });
    if (!taken_up) {
      _state = State::abandoned;
      return "the window did not open within " + format_fixed(timeout_seconds, 0) + " s";
    }
    _finished.wait(lock, [this] { return _state == State::done; });
    return _error;
  }

 private:
  enum class State { waiting, started, done, abandoned };
  std::mutex _mutex;
  std::condition_variable _finished;
  State _state = State::waiting;
  std::optional<std::string> _error;
};

}  // namespace

std::vector<std::pair<QAction*, std::function<bool()>>> render_menu_items(
    QMenu& menu, const std::vector<MenuItem>& items) {
  std::vector<std::pair<QAction*, std::function<bool()>>> marks;
  QActionGroup* group = nullptr;
  for (const MenuItem& item : items) {
    if (item.kind != MenuItemKind::radio) {
      group = nullptr;
    }
    // "&" marks a mnemonic in Qt; labels such as "Calendar & Clock" mean the character itself.
    const QString label = QString::fromStdString(item.label).replace("&", "&&");
    switch (item.kind) {
      case MenuItemKind::separator:
        menu.addSeparator();
        break;
      case MenuItemKind::submenu: {
        QMenu* sub = menu.addMenu(label);
        auto sub_marks = render_menu_items(*sub, item.items);
        marks.insert(marks.end(), sub_marks.begin(), sub_marks.end());
        break;
      }
      case MenuItemKind::disabled: {
        QAction* action = menu.addAction(label);
        action->setEnabled(false);
        break;
      }
      case MenuItemKind::action:
      case MenuItemKind::check:
      case MenuItemKind::radio: {
        QAction* action = menu.addAction(label);
        if (item.kind != MenuItemKind::action) {
          action->setCheckable(true);
          action->setChecked(item.checked && item.checked());
          marks.emplace_back(action, item.checked);
        }
        if (item.kind == MenuItemKind::radio) {
          if (group == nullptr) {
            group = new QActionGroup(&menu);
            group->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
          }
          group->addAction(action);
        }
        if (item.is_default) {
          QFont font = action->font();
          font.setBold(true);
          action->setFont(font);
        }
        QObject::connect(action, &QAction::triggered, &menu, [item] {
          if (item.action) {
            item.action(item);
          }
        });
        break;
      }
    }
  }
  return marks;
}

QtTrayController::QtTrayController(const TrayIconSetup& setup, QObject* parent)
    : QObject(parent),
      _producer(setup.menu),
      _make_prompt([](std::shared_ptr<WeatherPromptLogic> prompt) -> QWidget* {
        return new WeatherPromptDialog(std::move(prompt));  // deletes itself on close
      }) {
  const QIcon icon = to_qicon(setup.image);
  _tray.setIcon(icon);
  _window.set_image(icon);
  _tray.setToolTip(QString::fromStdString(setup.title));
  _window.set_status(QString::fromStdString(setup.title));
  connect(&_presence, &TrayPresence::changed, this, [this](bool available) { _place(available); });
  connect(&_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick) {
      activate_default();
    }
  });
  rebuild_menu();
}

QtTrayController::~QtTrayController() {
  _tray.setContextMenu(nullptr);
  _window.set_menu(nullptr);
}

void QtTrayController::set_tray_probe(TrayPresence::Probe probe, int interval_ms) {
  _presence.set_probe(std::move(probe));
  _presence.set_interval(interval_ms);
  _presence.set_follow_notices(false);
}

void QtTrayController::show() {
  _presence.start();
}

void QtTrayController::_place(bool tray_available) {
  _in_tray = tray_available;
  if (tray_available) {
    _tray.show();
    _window.hide();
    print_line("System tray available: the icon is in the tray.");
  } else {
    _tray.hide();
    _window.present();
    print_line("No system tray available: showing the Pelorin window instead.");
  }
}

void QtTrayController::set_image(const RgbaImage& image) {
  const QIcon icon = to_qicon(image);
  _tray.setIcon(icon);
  _window.set_image(icon);
}

void QtTrayController::set_title(const std::string& title) {
  _tray.setToolTip(QString::fromStdString(title));
  _window.set_status(QString::fromStdString(title));
}

void QtTrayController::rebuild_menu() {
  if (_menu && _menu->isVisible()) {
    _rebuild_pending = true;  // rebuilt when it closes, not under the user's pointer
    return;
  }
  _rebuild_pending = false;
  _items = _producer ? _producer() : std::vector<MenuItem>{};
  auto menu = std::make_unique<QMenu>();
  _marks = render_menu_items(*menu, _items);
  connect(menu.get(), &QMenu::aboutToShow, this, [this] { _refresh_marks(); });
  connect(menu.get(), &QMenu::aboutToHide, this, [this] {
    if (_rebuild_pending) {
      QMetaObject::invokeMethod(
          this, [this] { rebuild_menu(); }, Qt::QueuedConnection);
    }
  });
  _tray.setContextMenu(menu.get());
  _window.set_menu(menu.get());
  if (_menu) {
    _menu.release()->deleteLater();  // an action of the old menu may still be running
  }
  _menu = std::move(menu);
  ++_builds;
}

void QtTrayController::_refresh_marks() {
  for (auto& [action, predicate] : _marks) {
    action->setChecked(predicate && predicate());
  }
}

void QtTrayController::notify(const std::string& title, const std::string& message) {
  _notifications.emplace_back(title, message);
  if (_in_tray) {
    _tray.showMessage(QString::fromStdString(title), QString::fromStdString(message));
    return;
  }
  // Without a tray a balloon would not show: the window shows it and asks for attention.
  _window.show_notice(QString::fromStdString(title), QString::fromStdString(message));
  QApplication::alert(&_window);
}

void QtTrayController::open_weather_prompt(std::shared_ptr<WeatherPromptLogic> prompt) {
  QWidget* window = _make_prompt(std::move(prompt));
  if (window == nullptr) {
    throw std::runtime_error("the window could not be made");
  }
  window->show();
}

void QtTrayController::activate_default() {
  for (const MenuItem& item : _items) {
    if (item.is_default && item.action) {
      item.action(item);
      return;
    }
  }
}

template <typename Fn>
void QtTrayIconHandle::_post(Fn fn) {
  std::lock_guard lock(_mutex);
  if (QtTrayController* controller = _controller.data()) {
    QMetaObject::invokeMethod(
        controller, [controller, fn = std::move(fn)] { fn(*controller); }, Qt::QueuedConnection);
  }
}

void QtTrayIconHandle::set_image(const RgbaImage& image) {
  _post([image](QtTrayController& c) { c.set_image(image); });
}

void QtTrayIconHandle::set_title(const std::string& title) {
  _post([title](QtTrayController& c) { c.set_title(title); });
}

void QtTrayIconHandle::update_menu() {
  _post([](QtTrayController& c) { c.rebuild_menu(); });
}

void QtTrayIconHandle::notify(const std::string& title, const std::string& message) {
  _post([title, message](QtTrayController& c) { c.notify(title, message); });
}

void QtTrayIconHandle::stop() {
  _post([](QtTrayController&) { QCoreApplication::exit(0); });
}

void QtTrayIconHandle::open_weather_prompt(std::shared_ptr<WeatherPromptLogic> prompt) {
  QtTrayController* here = nullptr;
  {
    // Under the lock, since the controller goes only after detach().
    std::lock_guard lock(_mutex);
    QtTrayController* controller = _controller.data();
    if (controller == nullptr) {
      throw std::runtime_error("the tray icon is gone");
    }
    if (controller->thread() == QThread::currentThread()) {
      here = controller;
    }
  }
  // Menu actions run on the GUI thread: the window is made right here, and a failure throws
  // straight to the caller. The controller cannot go meanwhile: it lives on this same thread.
  if (here != nullptr) {
    here->open_weather_prompt(std::move(prompt));
    return;
  }
  auto opening = std::make_shared<PromptOpening>();
  _post([prompt = std::move(prompt), opening](QtTrayController& c) {
    if (!opening->start()) {
      return;  // the caller stopped waiting; a window now would surprise the user
    }
    try {
      c.open_weather_prompt(prompt);
      opening->finish(std::nullopt);
    } catch (const std::exception& e) {
      opening->finish(e.what());
    } catch (...) {
      opening->finish("unknown error");
    }
  });
  if (const std::optional<std::string> error = opening->wait(PROMPT_OPEN_TIMEOUT_SECONDS)) {
    throw std::runtime_error(*error);
  }
}

void QtTrayIconHandle::detach() {
  std::lock_guard lock(_mutex);
  _controller.clear();
}

void QtTrayHost::run(const TrayIconSetup& setup,
                     const std::function<void(std::shared_ptr<TrayIcon>)>& created) {
  QtTrayController controller(setup);
  auto handle = std::make_shared<QtTrayIconHandle>(&controller);
  created(handle);
  controller.show();
  QApplication::exec();
  handle->detach();
}

}  // namespace pelorin
