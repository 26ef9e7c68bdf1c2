#include <QApplication>

#include <iostream>

#include "platform/interrupt_watcher.h"
#include "platform/standard_streams.h"
#include "tray_app/qt/command_line.h"
#include "tray_app/qt/qt_tray_icon.h"
#include "tray_app/tray_main.h"

namespace {

// Qt's own warnings go to standard error, and with it into the log while log saving is on.
void qt_message_handler(QtMsgType, const QMessageLogContext&, const QString& message) {
  std::cerr << message.toStdString() << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  pelorin::platform::prepare_standard_streams();
  // Before any thread starts (QApplication starts some): every thread inherits the watcher's
  // hold on the stop signals.
  const auto interrupts = pelorin::platform::make_interrupt_watcher();
  // Before QApplication, which needs a display: --help and --version answer without one.
  pelorin::TrayCommandLine command_line =
      pelorin::parse_tray_command_line(argc, argv, std::cout, std::cerr);
  if (command_line.exit_status) {
    return *command_line.exit_status;
  }
  int qt_argc = static_cast<int>(command_line.qt_arguments.size());
  command_line.qt_arguments.push_back(nullptr);  // argv ends with a null pointer
  QApplication app(qt_argc, command_line.qt_arguments.data());
  QApplication::setApplicationName("Pelorin");
  QApplication::setQuitOnLastWindowClosed(false);
  qInstallMessageHandler(qt_message_handler);
  return pelorin::tray_main([] { return std::make_unique<pelorin::QtTrayHost>(); }, *interrupts);
}
