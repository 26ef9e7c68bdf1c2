// Time to build the tray menu: the model with its serial port enumeration and every mark, and
// the Qt rendering of it (offscreen). Goal: under 10 ms per build.
#include <QApplication>
#include <QMenu>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "support/millis_report.h"
#include "tray_app/pelorin_tray_app.h"
#include "tray_app/production_services.h"
#include "tray_app/qt/qt_tray_icon.h"

namespace {

using pelorin::bench::millis_since;
using pelorin::bench::report;

// Times the menu in stages, 200 runs each, so that the cost can be assigned: the full model, the
// model with a fixed port list, the port enumeration alone, and the model together with its Qt
// rendering. A mark is a callback that is evaluated only when asked, so this function walks the
// item tree recursively and calls each one present; without it the model timings would leave that
// work out. The environment must be set before the application objects are created.
void evaluate_marks(const std::vector<pelorin::MenuItem>& items, int& checked) {
  for (const auto& item : items) {
    if (item.checked && item.checked()) {
      ++checked;
    }
    evaluate_marks(item.items, checked);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
    // Has to precede QApplication, which chooses its platform plugin when constructed. A platform
    // already set by the caller is kept.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  const auto data = std::filesystem::temp_directory_path() / "pelorin-bench-menu";
  std::filesystem::create_directories(data);
  setenv("APPDATA", data.c_str(), 1);
  QApplication qt(argc, argv);

  auto app = std::make_shared<pelorin::PelorinTrayApp>(pelorin::production_services({}));
  constexpr int RUNS = 200;
  std::vector<double> model;
  int checked = 0;
  for (int i = 0; i < RUNS; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const auto items = app->build_menu_items();
    evaluate_marks(items, checked);
    model.push_back(millis_since(start));
  }
  std::printf("ports enumerated: %zu\n", app->snapshot().detected_ports.size());
  report("model (port enumeration and marks)", model);

  // The same build with the enumeration result reused: the share of the model itself.
  pelorin::TrayServices cached = pelorin::production_services({});
  // Enumerated once, outside the timing; the replacement hands out a copy of this list on each
  // call.
  auto ports = cached.list_ports();
  cached.list_ports = [ports] { return ports; };
  auto cached_app = std::make_shared<pelorin::PelorinTrayApp>(std::move(cached));
  std::vector<double> without_enumeration;
  std::vector<double> enumeration;
  // Both timings alternate in one loop, so a change in the machine's load affects them alike.
  for (int i = 0; i < RUNS; ++i) {
    auto start = std::chrono::steady_clock::now();
    const auto items = cached_app->build_menu_items();
    evaluate_marks(items, checked);
    without_enumeration.push_back(millis_since(start));
    // This figure also includes building a fresh set of services for each run.
    start = std::chrono::steady_clock::now();
    (void)pelorin::production_services({}).list_ports();
    enumeration.push_back(millis_since(start));
  }
  report("model without the port enumeration", without_enumeration);
  report("port enumeration alone (list_com_ports)", enumeration);

  pelorin::TrayIconSetup setup;
  setup.name = "Pelorin";
  setup.image = pelorin::RgbaImage(64, 64);
  setup.title = "Pelorin";
  // Captures app by reference, so app must outlive the controller's use of the menu.
  setup.menu = [&] { return app->build_menu_items(); };
  pelorin::QtTrayController controller(setup);
  std::vector<double> rendered;
  for (int i = 0; i < RUNS; ++i) {
    const auto start = std::chrono::steady_clock::now();
    controller.rebuild_menu();
    // Inside the timing, so that work Qt has queued as events during the rebuild is counted as
    // well.
    QCoreApplication::processEvents();
    rendered.push_back(millis_since(start));
  }
  report("model and Qt menu (offscreen)", rendered);
  std::filesystem::remove_all(data);
  return 0;
}
