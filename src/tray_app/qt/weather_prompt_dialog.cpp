/*
 * Puts the logic's state on screen and hands the user's input back to it. A search passes the
 * entry's text to the logic, and a repeating timer on the GUI thread asks poll() for news; when it
 * returns true, the list is refilled from locations(). _show_state() copies the status text and
 * the button state after these steps. The window closes itself once select_location() on the logic
 * returns true.
 */
#include "tray_app/qt/weather_prompt_dialog.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "tray_app/qt/elided_label.h"

namespace pelorin {
namespace {

constexpr int WINDOW_WIDTH = 460;
constexpr int WINDOW_HEIGHT = 300;

int chars_wide(const QWidget& widget, int chars) {
  return QFontMetrics(widget.font()).averageCharWidth() * chars;
}

}  // namespace

WeatherPromptDialog::WeatherPromptDialog(std::shared_ptr<WeatherPromptLogic> logic, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowStaysOnTopHint), _logic(std::move(logic)) {
  // Closing deletes the dialog, so it must be made with new, and a plain pointer to it dangles
  // after the close.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(PROMPT_TITLE);
  resize(WINDOW_WIDTH, WINDOW_HEIGHT);
  setFixedHeight(WINDOW_HEIGHT);

  auto* frame = new QVBoxLayout(this);
  frame->setContentsMargins(16, 12, 16, 12);
  frame->setSpacing(0);
  auto* prompt = new QLabel(PROMPT_LABEL, this);
  prompt->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  frame->addWidget(prompt);
  frame->addSpacing(8);
  _entry = new QLineEdit(QString::fromStdString(_logic->initial_city()), this);
  // The cap is 460 - 32 = 428 pixels, the window's width less the 16-pixel margin on both sides.
  // With an average character of 10 pixels, 48 characters would ask for 480, so 428 is used.
  _entry->setMinimumWidth(std::min(chars_wide(*_entry, 48), WINDOW_WIDTH - 32));
  frame->addWidget(_entry);
  frame->addSpacing(12);
  _status = new ElidedLabel(this);
  _status->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  frame->addWidget(_status);
  frame->addSpacing(6);
  _list = new QListWidget(this);
  _list->setSelectionMode(QAbstractItemView::SingleSelection);
  _list->setMinimumHeight(QFontMetrics(_list->font()).height() * 6);
  frame->addWidget(_list, 1);
  frame->addSpacing(8);
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(8);
  buttons->addStretch(1);
  _use = new QPushButton("Use selected city", this);
  _lookup = new QPushButton("Look up", this);
  _cancel = new QPushButton("Cancel", this);
  _use->setMinimumWidth(chars_wide(*_use, 16));
  _lookup->setMinimumWidth(chars_wide(*_lookup, 10));
  _cancel->setMinimumWidth(chars_wide(*_cancel, 10));
  _lookup->setAutoDefault(false);
  buttons->addWidget(_use);
  buttons->addWidget(_lookup);
  buttons->addWidget(_cancel);
  frame->addLayout(buttons);

  connect(_lookup, &QPushButton::clicked, this, &WeatherPromptDialog::search);
  connect(_use, &QPushButton::clicked, this, &WeatherPromptDialog::select_location);
  connect(_cancel, &QPushButton::clicked, this, &QWidget::close);
  connect(_list, &QListWidget::currentRowChanged, this, [this](int row) {
    // Qt reports row -1 when no row is current, as after clearing a list that had one; the logic
    // takes that as no selection.
    _logic->select_row(row < 0 ? std::nullopt : std::optional<int>(row));
  });

  _poll_timer = new QTimer(this);
  _poll_timer->setInterval(PROMPT_POLL_MILLISECONDS);
  connect(_poll_timer, &QTimer::timeout, this, &WeatherPromptDialog::poll_results);
  // Runs from the event loop, so the caller has had time to show the window before it is raised
  // and given the focus.
  QTimer::singleShot(PROMPT_POLL_MILLISECONDS, this, &WeatherPromptDialog::focus_prompt);
  // The repeating timer starts one interval late, so the first poll comes about two intervals
  // after construction.
  QTimer::singleShot(PROMPT_POLL_MILLISECONDS, this, [this] { _poll_timer->start(); });
  _show_state();
}

void WeatherPromptDialog::keyPressEvent(QKeyEvent* event) {
  // Keys the entry and the list leave unused arrive here.
  if (event->key() == Qt::Key_Escape) {
    close();
    return;
  }
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    search();
    return;
  }
  QWidget::keyPressEvent(event);
}

void WeatherPromptDialog::search() {
  _logic->search(_entry->text().toStdString());
  _show_state();
}

void WeatherPromptDialog::poll_results() {
  // On false the list is left alone, so a row the user has picked survives the idle ticks.
  if (_logic->poll(_entry->text().toStdString())) {
    _list->clear();
    for (const Location& location : _logic->locations()) {
      _list->addItem(QString::fromStdString(WeatherPromptLogic::row_text(location)));
    }
    if (_logic->selected_row()) {
      // The rows must be in the list before one can be made current.
      _list->setCurrentRow(*_logic->selected_row());
    }
    _show_state();
  }
}

void WeatherPromptDialog::select_location() {
  const int row = _list->currentRow();
  _logic->select_row(row < 0 ? std::nullopt : std::optional<int>(row));
  // On false the window stays open and shows the logic's status.
  if (_logic->select_location()) {
    close();
    return;
  }
  _show_state();
}

void WeatherPromptDialog::focus_prompt() {
  raise();
  activateWindow();
  _entry->setFocus(Qt::OtherFocusReason);
  _entry->selectAll();
}

void WeatherPromptDialog::_show_state() {
  _status->setText(QString::fromStdString(_logic->status()));
  _lookup->setEnabled(_logic->lookup_enabled());
  if (!_logic->lookup_enabled()) {
    // Rows of an earlier result cannot be picked while the look-up button is disabled.
    _list->clear();
  }
}

}  // namespace pelorin
