// Time to build the tray menu on Windows: the model with its serial port enumeration (SetupAPI,
// then the SERIALCOMM map), the native popup menu rendered from it, and the marks asked for as
// it opens. Goal: under 10 ms per build.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "support/millis_report.h"
#include "tray_app/pelorin_tray_app.h"
#include "tray_app/production_services.h"
#include "tray_app/win32/win32_menu.h"

using pelorin::bench::millis_since;
using pelorin::bench::report;

int main() {
  // The settings the tray reads come from a scratch folder, never the user's own.
  const auto data = std::filesystem::temp_directory_path() / "pelorin-bench-menu";
  std::filesystem::create_directories(data);
  _wputenv_s(L"APPDATA", data.wstring().c_str());

  auto app = std::make_shared<pelorin::PelorinTrayApp>(pelorin::production_services({}));
  constexpr int RUNS = 100;
  std::vector<double> model;
  std::vector<double> rendered;
  std::vector<double> marks;
  for (int i = 0; i < RUNS; ++i) {
    auto start = std::chrono::steady_clock::now();
    const auto items = app->build_menu_items();
    model.push_back(millis_since(start));
    start = std::chrono::steady_clock::now();
    pelorin::Win32Menu menu(items);
    rendered.push_back(millis_since(start));
    start = std::chrono::steady_clock::now();
    menu.refresh_marks();  // as every opening of the menu does
    marks.push_back(millis_since(start));
  }
  std::printf("ports enumerated: %zu\n", app->snapshot().detected_ports.size());
  report("model (port enumeration)", model);
  report("native popup menu", rendered);
  report("marks refreshed when the menu opens", marks);

  // Most of opening the menu is the autostart mark: one schtasks process per question.
  std::vector<double> autostart;
  const pelorin::TrayServices services = pelorin::production_services({});
  for (int i = 0; i < RUNS; ++i) {
    const auto start = std::chrono::steady_clock::now();
    (void)services.is_autostart_configured();
    autostart.push_back(millis_since(start));
  }
  report("autostart query alone (schtasks, Run value)", autostart);

  std::vector<double> enumeration;
  for (int i = 0; i < RUNS; ++i) {
    const auto start = std::chrono::steady_clock::now();
    (void)pelorin::production_services({}).list_ports();
    enumeration.push_back(millis_since(start));
  }
  report("port enumeration alone (list_com_ports)", enumeration);
  std::error_code ignored;
  std::filesystem::remove_all(data, ignored);
  return 0;
}
