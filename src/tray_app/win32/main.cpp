#include "platform/standard_streams.h"
#include "tray_app/tray_main.h"
#include "tray_app/win32/win32_tray_icon.h"

int main() {
  pelorin::platform::prepare_standard_streams();
  return pelorin::tray_main([] { return std::make_unique<pelorin::Win32TrayHost>(); });
}
