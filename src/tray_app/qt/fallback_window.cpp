/*
 * Builds a window of fixed width whose height follows its wrapped text. The constructor lays out
 * the labels and the menu button once; later calls only change their content, and set_status() and
 * show_notice() end in _fit() because new text may wrap to more or fewer lines. The button holds
 * the one reference to the menu, which the right-click handler reads too. Closing only minimises
 * the window, and present() undoes that.
 */
#include "tray_app/qt/fallback_window.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QToolButton>
#include <QVBoxLayout>

namespace pelorin {
namespace {

constexpr int ICON_SIZE_PIXELS = 48;
constexpr int WINDOW_WIDTH_PIXELS = 460;

}  // namespace

FallbackWindow::FallbackWindow(QWidget* parent) : QWidget(parent) {
  setWindowTitle("Pelorin");
  setObjectName("PelorinFallbackWindow");

  _icon = new QLabel(this);
  _icon->setFixedSize(ICON_SIZE_PIXELS, ICON_SIZE_PIXELS);
  _status = new QLabel(this);
  _status->setWordWrap(true);
  // Plain text shows a caller's "<" or "&" as typed; automatic detection could take it for markup.
  _status->setTextFormat(Qt::PlainText);
  QFont status_font = _status->font();
  status_font.setBold(true);
  _status->setFont(status_font);
  _menu_button = new QToolButton(this);
  _menu_button->setText("Menu");
  _menu_button->setPopupMode(QToolButton::InstantPopup);
  _menu_button->setToolButtonStyle(Qt::ToolButtonTextOnly);

  auto* top = new QHBoxLayout;
  top->addWidget(_icon);
  top->addWidget(_status, 1);
  top->addWidget(_menu_button, 0, Qt::AlignTop);

  _notice = new QLabel(this);
  _notice->setWordWrap(true);
  _notice->setTextFormat(Qt::PlainText);
  _notice->setFrameShape(QFrame::StyledPanel);
  _notice->setMargin(6);
  _notice->hide();  // until the first notification

  _reason = new QLabel(QString::fromUtf8(NO_TRAY_REASON), this);
  _reason->setWordWrap(true);
  _reason->setTextFormat(Qt::PlainText);
  _reason->setForegroundRole(QPalette::PlaceholderText);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addWidget(_notice);
  layout->addWidget(_reason);
  _fit();

  // A right click anywhere in the window opens the menu, as it does on the icon.
  setContextMenuPolicy(Qt::CustomContextMenu);
  connect(this, &QWidget::customContextMenuRequested, this, [this](const QPoint& where) {
    // Looked up at each click, since set_menu() may have swapped or cleared the menu; with none
    // set, nothing opens.
    if (QMenu* menu = _menu_button->menu()) {
      menu->popup(mapToGlobal(where));
    }
  });
}

void FallbackWindow::set_image(const QIcon& icon) {
  _icon->setPixmap(icon.pixmap(ICON_SIZE_PIXELS, ICON_SIZE_PIXELS));
  setWindowIcon(icon);
}

void FallbackWindow::set_status(const QString& text) {
  _status->setText(text);
  _fit();
}

void FallbackWindow::set_menu(QMenu* menu) {
  _menu_button->setMenu(menu);
}

void FallbackWindow::show_notice(const QString& title, const QString& message) {
  _notice->setText(title + ": " + message);
  _notice->show();
  _fit();
}

void FallbackWindow::present() {
  // Clears only the minimised bit, so a maximised state would stay; show() alone would leave the
  // window minimised after closeEvent().
  setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
}

void FallbackWindow::_fit() {
  // Wrapped lines need the height for the width; a top-level window is not given it by itself.
  layout()->activate();
  const int height = layout()->hasHeightForWidth()
                         ? layout()->totalHeightForWidth(WINDOW_WIDTH_PIXELS)
                         : layout()->totalSizeHint().height();
  // Fixes minimum and maximum together, so the user cannot resize the window and each _fit() can
  // shrink it as well as grow it.
  setFixedSize(WINDOW_WIDTH_PIXELS, height);
}

void FallbackWindow::closeEvent(QCloseEvent* event) {
  // Hidden, the window would leave no way back until a tray appears: minimise it instead.
  event->ignore();
  showMinimized();
}

}  // namespace pelorin
