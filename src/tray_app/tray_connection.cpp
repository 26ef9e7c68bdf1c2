/*
 * Ties the supervisor to the tray. One worker thread prepares the session callbacks and then stays
 * inside the supervisor's run, while other threads steer it through two events: one to stop, one
 * to reconnect. What the session reports goes out through the hooks, the device events and the
 * update notifications.
 */
#include "tray_app/tray_connection.h"

#include <exception>
#include <optional>

#include "common/line_printer.h"
#include "common/named_thread.h"
#include "config_mgr/host_settings.h"

namespace pelorin {

TrayConnection::TrayConnection(const TrayServices& services, std::shared_ptr<SharedConfig> config,
                               std::shared_ptr<CommandQueue> command_queue, Parts parts,
                               TrayOwner owner)
    : _services(services),
      _config(std::move(config)),
      _command_queue(std::move(command_queue)),
      _events(parts.events),
      _updates(parts.updates),
      _icon(parts.icon),
      _owner(std::move(owner)),
      _hooks(_services, _command_queue, parts.state, parts.icon, parts.settings) {
  // Built in the body, once the hooks and both events it is given exist.
  _supervisor = std::make_unique<Supervisor>(BackoffPolicy::tray(), _supervisor_services(), _hooks,
                                             _stop_event, &_reconnect_event, _services.clock);
}

// Joins before any member is destroyed, since the worker uses them through `this`.
TrayConnection::~TrayConnection() {
  stop();
}

SupervisorServices TrayConnection::_supervisor_services() {
  SupervisorServices services;
  // The stored port, or automatic detection, again at every attempt.
  services.choose_port = [this]() -> std::optional<std::string> {
    const std::string port = stored_port(*_config);
    // "auto" or "AUTO" leads to detection; a stored "COM3" is returned as it stands.
    if (is_auto_port(port)) {
      return _services.auto_detect_port();
    }
    return port;
  };
  services.open_port = [this](const std::string& port) {
    return _services.open_serial(port, SUPERVISOR_READ_TIMEOUT_SECONDS);
  };
  services.run_session = [this](platform::SerialPort& ser, const SessionDeps& deps,
                                const Event& stop, const Event& end) {
    _services.run_session(ser, deps, &stop, &end);
  };
  return services;
}

void TrayConnection::start() {
  _worker_thread = start_named_thread("SerialDaemon", [this] { worker_loop(); });
}

void TrayConnection::stop() {
  // The stop event goes first, so a thread woken by the reconnect event already finds the stop
  // request.
  _stop_event.set();
  _reconnect_event.set();
  // False when the thread never started or was already joined, so a second call does nothing. The
  // worker itself must not call this, as it would join itself.
  if (_worker_thread.joinable()) {
    _worker_thread.join();
  }
}

// Null until the worker has built its parts; the returned copy keeps the object alive without the
// lock.
std::shared_ptr<WeatherLocations> TrayConnection::weather_sampler() const {
  std::lock_guard lock(_mutex);
  return _weather_sampler;
}

namespace {

// "[stamp] text", appended piece by piece: GCC 12 warns of an overlap that cannot happen
// (-Wrestrict) in "[" + a temporary string once the call is inlined.
std::string stamped(const std::string& stamp, const std::string& text) {
  std::string line;
  // The 3 counts "[", "]" and the space: a 19-character stamp and 5 characters of text need 27.
  line.reserve(stamp.size() + text.size() + 3);
  line += '[';
  line += stamp;
  line += "] ";
  line += text;
  return line;
}

}  // namespace

void TrayConnection::worker_loop() {
  // Declared outside the try, so the samplers can still be stopped after a failure; empty if
  // building them threw.
  std::optional<SupervisorParts> parts;
  try {
    // The log stamps every record itself; a second stamp would only repeat it.
    const std::string banner = "Starting Pelorin background daemon...";
    print_line(line_sink_stamps_lines() ? banner : stamped(_services.time_stamp(), banner));
    parts = _services.build_parts(
        _config, [weak = _owner(), this](const std::string& status, const std::string& message) {
          // A status that arrives after the owner has gone is dropped before `this` is touched;
          // otherwise the lock holds the owner for the call.
          if (auto self = weak.lock()) {
            _events.on_weather_location_status(status, message);
          }
        });
    SessionDeps deps = parts->deps;
    deps.client_version_callback = [this](const std::string& ver) {
      _events.set_client_version(ver);
    };
    deps.command_queue = _command_queue;
    deps.board_init_callback = [this] { _hooks.on_board_init(); };
    deps.event_callback = [this](DeviceEventKind kind, const DeviceEventValue& value) {
      _events.on_device_event(kind, value);
    };
    {
      std::lock_guard lock(_mutex);
      _weather_sampler = parts->weather_locations;
    }
    _updates.start_check("UpdateCheck", false);
    // A port chosen later in the menu reconnects by request; new devices are seen either way.
    const std::optional<std::string> port = stored_port(*_config);
    // Lives inside the try block, so the watch ends before the samplers are stopped.
    std::unique_ptr<SupervisorWatch> watch;
    if (_services.watch_system) {
      // A fixed port is passed by name, automatic detection as the empty text.
      watch = _services.watch_system(*_supervisor, port && !is_auto_port(*port) ? *port : "");
    }
    _supervisor->run(deps);
  } catch (const std::exception& e) {
    print_line(std::string("Background daemon worker failed: ") + e.what());
  }
  if (parts && parts->stop_samplers) {
    try {
      parts->stop_samplers();
    } catch (...) {
      // the samplers are stopped as far as they let us
    }
  }
  print_line("Background daemon worker stopped.");
  // Reached after a caught failure too, so the tray does not go on showing a connection.
  _hooks.update_tray_state(ConnectionState::disconnected);
}

void TrayConnection::request_reconnect() {
  _reconnect_event.set();
}

void TrayConnection::on_reconnect_clicked() {
  print_line("User requested reconnect");
  _reconnect_event.set();
}

// Only signals and does not join; stop() or the destructor waits for the worker.
void TrayConnection::on_exit() {
  print_line("Exiting application...");
  _stop_event.set();
  _reconnect_event.set();
  _icon.stop();
}

}  // namespace pelorin
