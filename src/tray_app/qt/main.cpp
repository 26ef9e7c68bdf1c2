#include <QApplication>

#include <iostream>

#include "tray_app/qt/qt_tray_icon.h"
#include "tray_app/tray_main.h"

namespace {

// Qt's own warnings go to standard error, and with it into the log while log saving is on.
void qt_message_handler(QtMsgType, const QMessageLogContext&, const QString& message) {
  std::cerr << message.toStdString() << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Pelorin");
  QApplication::setQuitOnLastWindowClosed(false);
  qInstallMessageHandler(qt_message_handler);
  return pelorin::tray_main([] { return std::make_unique<pelorin::QtTrayHost>(); });
}
