#include "console_daemon.h"

#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "common/command_queue.h"
#include "common/event.h"
#include "common/line_printer.h"
#include "common/text.h"
#include "common/trace.h"
#include "config_mgr/config_store.h"
#include "config_mgr/device_settings.h"
#include "config_mgr/host_settings.h"
#include "config_mgr/shared_config.h"
#include "daemon/auto_port_wait.h"
#include "daemon/daemon_status.h"
#include "daemon/facility_check.h"
#include "listener/link/serial_ports.h"
#include "listener/link/supervisor.h"
#include "listener/link/supervisor_watch.h"
#include "listener/parts/session_parts.h"

namespace pelorin {
namespace {

struct PortChoice {
  std::optional<std::string> port;
  // AUTO found no port: the daemon waits for the board instead of ending.
  bool wait_for_board = false;
};

bool detects_automatically(const DaemonOptions& options) {
  return options.port && equals_ci(*options.port, "AUTO");
}

PortChoice choose_port(const DaemonOptions& options) {
  try {
    auto enumerator = platform::make_port_enumerator();
    // The prompt writes to std::cout itself, after the lines printed before it.
    flush_printed_lines();
    return {resolve_port(*enumerator, options.port, std::cin, std::cout)};
  } catch (const NoPortsError& error) {
    print_line(error.what());
    if (detects_automatically(options)) {
      print_line(std::string(WAITING_FOR_BOARD_TEXT));
      print_line("");
      return {std::nullopt, true};
    }
  } catch (const PortPromptClosed& error) {
    print_line(error.what());
  } catch (const platform::SerialError& error) {
    print_line(std::string("Cannot list the serial ports: ") + error.what());
    // Automatic detection looks again each round, as for a machine without a port yet.
    if (detects_automatically(options)) {
      print_line(std::string(WAITING_FOR_BOARD_TEXT));
      print_line("");
      return {std::nullopt, true};
    }
  }
  return {};
}

// The port of each supervisor round: the one chosen at start, or while waiting for the board
// the first that automatic detection finds.
std::function<std::optional<std::string>()> port_of_each_round(const PortChoice& choice) {
  if (!choice.wait_for_board) {
    return [name = *choice.port] { return name; };
  }
  auto wait = std::make_shared<AutoPortWait>([] { return list_com_ports(); },
                                             [](const std::string& line) { print_line(line); });
  return [wait] { return (*wait)(); };
}

// The daemon has no menu: its user sets the city in the settings file.
std::string weather_location_hint() {
  std::string path = "config.json";
  try {
    path = get_config_path();
  } catch (const ConfigError&) {
    // the hint names the file without its folder
  }
  return "Set \"weather_city\" in " + path + " and restart pelorin-daemon";
}

// The device settings that the daemon pushes: the stored ones, and from the first report on
// what the board says of its own demo interval, log saving and rotation, kept and saved as the
// tray keeps them, so a board that restarts gets back what it last had.
class DaemonDeviceSettings {
 public:
  DaemonDeviceSettings(std::shared_ptr<SharedConfig> config, std::shared_ptr<CommandQueue> queue)
      : _config(std::move(config)),
        _values(read_device_settings(*_config)),
        _push(std::move(queue), [this] {
          std::lock_guard lock(_mutex);
          return _values;
        }) {}

  DeviceSettingValues values() const {
    std::lock_guard lock(_mutex);
    return _values;
  }

  void push() { _push.push(); }

  void on_board_report(DeviceEventKind kind, const DeviceEventValue& value) {
    if (kind == DeviceEventKind::demo_interval) {
      if (const int* ms = std::get_if<int>(&value)) {
        _keep(DeviceSetting::demo_interval, Config(*ms));
      }
    } else if (kind == DeviceEventKind::save_logs || kind == DeviceEventKind::rotate_180) {
      if (const bool* on = std::get_if<bool>(&value)) {
        _keep(kind == DeviceEventKind::save_logs ? DeviceSetting::save_logs
                                                 : DeviceSetting::rotate_180,
              Config(*on));
      }
    }
  }

 private:
  // A reported value that no stored one could be (an interval of 0) is not kept.
  void _keep(DeviceSetting setting, const Config& reported) {
    const SettingDescriptor& descriptor = descriptor_of(setting);
    const std::optional<SettingValue> value = accepted_value(descriptor, reported);
    if (!value) {
      return;
    }
    {
      std::lock_guard lock(_mutex);
      SettingValue& kept = _values[static_cast<std::size_t>(setting)];
      if (kept == *value) {
        return;
      }
      kept = *value;
    }
    _config->set_and_save(std::string(descriptor.key), setting_config(*value));
  }

  std::shared_ptr<SharedConfig> _config;
  mutable std::mutex _mutex;  // guards _values
  DeviceSettingValues _values;
  DeviceSettingsPush _push;
};

// "Stopping." is the daemon's last line: the weather lookups still running are silenced first,
// so none of their outcomes is printed after it. Each connection gets the device settings.
class StoppingStatusLines final : public DaemonStatusLines {
 public:
  StoppingStatusLines(std::shared_ptr<WeatherSampler> weather, DaemonDeviceSettings& settings)
      : _weather(std::move(weather)), _settings(settings) {}

  void on_connected(const std::string&) override { _settings.push(); }

  void on_stopping() override {
    if (_weather) {
      _weather->stop();
    }
    DaemonStatusLines::on_stopping();
  }

 private:
  std::shared_ptr<WeatherSampler> _weather;
  DaemonDeviceSettings& _settings;
};

}  // namespace

int run_console_daemon(const DaemonOptions& options, platform::InterruptWatcher& interrupts) {
  VERBOSE.store(options.verbose);
  try {
    ensure_packages(platform_facilities());
  } catch (const MissingFacility& error) {
    print_line(error.what());
    return MISSING_FACILITY_EXIT_STATUS;
  }
  // A named port is used as given, so nothing is listed for it; the Windows program announces
  // the listing all the same, as its users know it to.
  if (PORTS_ARE_COM || resolve_port_lists_ports(options.port)) {
    print_line(std::string(PORT_LISTING_TEXT));
    print_line("");
  }
  const PortChoice choice = choose_port(options);
  if (!choice.port && !choice.wait_for_board) {
    return 1;
  }
  if (choice.port) {
    print_line("Using " + *choice.port);
    print_line("");
  }

  // From here on Ctrl-C stops the daemon in order, wherever it is.
  Event stop;
  const platform::InterruptHandling interrupt(interrupts, [&stop] { stop.set(); });
  try {
    // The tray's settings file: the device settings, estimate_temps and the weather location.
    const std::shared_ptr<SharedConfig> config = SharedConfig::load();
    auto queue = std::make_shared<CommandQueue>();
    DaemonDeviceSettings settings(config, queue);
    print_line("Device settings pushed at connect and at every REQ:INIT: " +
               device_settings_summary(settings.values()));
    SessionPartsOptions parts_options;
    parts_options.estimate_temps = options.estimate_temps || stored_estimate_temps(*config);
    parts_options.warn_about_sensors = true;
    parts_options.config = config;
    parts_options.location_hint = weather_location_hint();
    const SessionParts parts = start_session_parts(parts_options);
    StoppingStatusLines status(parts.weather, settings);
    SessionDeps deps = parts.deps;
    deps.command_queue = queue;
    deps.board_init_callback = [&settings] { settings.push(); };
    deps.event_callback = [&settings](DeviceEventKind kind, const DeviceEventValue& value) {
      settings.on_board_report(kind, value);
    };
    // The port is chosen once, at start or when the awaited board appears; every attempt opens
    // that one. While waiting, any tty that appears ends the no-port wait.
    Supervisor supervisor(BackoffPolicy::daemon(),
                          real_supervisor_services(port_of_each_round(choice)), status, stop);
    const SupervisorWatch watch(supervisor, choice.port.value_or(""));
    supervisor.run(deps);
    parts.stop();
  } catch (const std::exception& error) {
    print_line(std::string("Cannot start the samplers: ") + error.what());
    return 1;
  }
  return 0;
}

}  // namespace pelorin
