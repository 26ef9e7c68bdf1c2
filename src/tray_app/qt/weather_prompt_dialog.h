#pragma once

#include <QWidget>

#include <memory>

#include "tray_app/weather_prompt_logic.h"

class QKeyEvent;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTimer;

namespace pelorin {

class ElidedLabel;

// The weather location window: a non-modal, always-on-top window on the GUI thread that
// shows one WeatherPromptLogic. It deletes itself when closed.
class WeatherPromptDialog : public QWidget {
  Q_OBJECT

 public:
  explicit WeatherPromptDialog(std::shared_ptr<WeatherPromptLogic> logic,
                               QWidget* parent = nullptr);

  QLineEdit* entry() const { return _entry; }
  ElidedLabel* status_label() const { return _status; }
  QListWidget* results() const { return _list; }
  QPushButton* use_button() const { return _use; }
  QPushButton* lookup_button() const { return _lookup; }
  QPushButton* cancel_button() const { return _cancel; }

 public slots:
  void search();
  void poll_results();
  void select_location();
  void focus_prompt();

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void _show_state();

  std::shared_ptr<WeatherPromptLogic> _logic;
  QLineEdit* _entry = nullptr;
  ElidedLabel* _status = nullptr;  // a long failure text is cut, not the window widened
  QListWidget* _list = nullptr;
  QPushButton* _use = nullptr;
  QPushButton* _lookup = nullptr;
  QPushButton* _cancel = nullptr;
  QTimer* _poll_timer = nullptr;
};

}  // namespace pelorin
