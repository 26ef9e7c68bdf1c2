#include "tray_app/tray_main.h"

#include <cstdio>
#include <cstdlib>

#include "common/line_printer.h"
#include "config_mgr/config_store.h"
#include "tray_app/file_logging.h"
#include "tray_app/pelorin_tray_app.h"
#include "tray_app/production_services.h"
#include "tray_app/single_instance.h"

namespace pelorin {

int tray_main(const std::function<std::unique_ptr<TrayHost>()>& make_host,
              platform::InterruptWatcher& interrupts) {
  bool save_logs = true;
  try {
    // The application's own load, once the log is set up, says what is wrong with the file.
    const Config cfg = load_config(false);
    save_logs = cfg.contains("save_logs") && config_truth(cfg["save_logs"]);
  } catch (const std::exception&) {
    save_logs = false;  // no data directory: nothing to log into
  }
  auto logging =
      std::make_shared<FileLogging>([] { return std::filesystem::path(get_log_dir()); },
                                    [] { return std::filesystem::path(get_user_data_dir()); });
  logging->setup_file_logging(save_logs);
  auto [first, guard] = acquire_single_instance_mutex();
  if (!first) {
    print_line("Pelorin is already running in the background.");
    flush_printed_lines();
    return 0;
  }
  std::unique_ptr<TrayHost> host = make_host();
  auto app = std::make_shared<PelorinTrayApp>(production_services(
      [logging](bool enabled) { return logging->setup_file_logging(enabled); }));
  {
    // Ctrl-C in the console that started the tray is an Exit.
    const platform::InterruptHandling interrupt(interrupts, [app] { app->on_exit(); });
    app->run(*host);
  }
  // The supervisor has ended and its samplers are stopped. Short-lived workers (an update
  // check, a weather lookup) may still wait on the network; they own what they touch, and the
  // process ends now without running destructors under them.
  flush_printed_lines();
  std::fflush(nullptr);
  // _Exit rather than quick_exit: no at_quick_exit handlers exist, and MinGW lacks quick_exit.
  std::_Exit(0);
}

}  // namespace pelorin
