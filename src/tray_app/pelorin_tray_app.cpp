/*
 * Runs the tray application: the icon loop on the caller's thread and a supervisor of the serial
 * link on a worker thread. run() starts worker_loop(), which builds the session parts and hands
 * them to the supervisor; the supervisor reports back through the hooks, and these update the
 * state, the icon and the printed lines. Both threads meet in the fields under _mutex, in the
 * command queue that carries lines to the board, and in the stop and reconnect events. The worker
 * is joined before the object goes away, because its callbacks hold a plain this.
 */
#include "tray_app/pelorin_tray_app.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "common/line_printer.h"
#include "common/named_thread.h"
#include "common/text.h"
#include "common/trace.h"
#include "listener/link/serial_ports.h"
#include "platform/port_words.h"
#include "version.h"

namespace pelorin {
namespace {

// A missing key falls back to the built-in FIRMWARE_VERSION, while a stored null gives an empty
// text, which leaves the firmware part out of the title.
std::string client_version_from(const std::shared_ptr<SharedConfig>& config) {
  const std::optional<Config> value = config->get("last_client_version");
  if (!value) {
    return FIRMWARE_VERSION;
  }
  if (value->is_null()) {
    return "";
  }
  if (value->is_string()) {
    return value->get<std::string>();
  }
  return value->dump();
}

bool truth_of(const std::shared_ptr<SharedConfig>& config, const std::string& key) {
  const std::optional<Config> value = config->get(key);
  return value && config_truth(*value);
}

}  // namespace

bool is_web_address(const std::string& url) {
  const bool scheme = starts_with_ci(url, "https://") || starts_with_ci(url, "http://");
  // Used only when the scheme matched, so find() has found something. With https the host starts
  // at 5 + 3 = 8; a further slash there, or the end of the text, means no host.
  const std::size_t host_at = url.find("://") + 3;
  const bool has_host = scheme && host_at < url.size() && url[host_at] != '/';
  // Taking unsigned char keeps bytes of 0x80 and above positive, so they pass; control characters,
  // spaces and 0x7F do not.
  const bool clean =
      std::none_of(url.begin(), url.end(), [](unsigned char c) { return c <= ' ' || c == 0x7F; });
  return scheme && has_host && clean;
}

PelorinTrayApp::PelorinTrayApp(TrayServices services) : _services(std::move(services)) {
  _config = _services.load_config ? _services.load_config() : SharedConfig::load();
  _demo_active = truth_of(_config, "demo_active");
  for (const SettingDescriptor& setting : DEVICE_SETTINGS) {
    _settings[static_cast<std::size_t>(setting.id)] = read_setting(*_config, setting);
  }
  _client_version = client_version_from(_config);
  SupervisorHooks& status = *this;
  _supervisor = std::make_unique<Supervisor>(BackoffPolicy::tray(), _supervisor_services(), status,
                                             _stop_event, &_reconnect_event, _services.clock);
}

SupervisorServices PelorinTrayApp::_supervisor_services() {
  SupervisorServices services;
  // The stored port, or automatic detection, again at every attempt.
  services.choose_port = [this]() -> std::optional<std::string> {
    const std::string port = stored_port(*_config);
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

// Needed when run() left by an exception, as it then rethrows without joining; a std::thread still
// joinable when destroyed would end the process. After a normal run() there is nothing left to
// join.
PelorinTrayApp::~PelorinTrayApp() {
  _stop_event.set();
  _reconnect_event.set();
  if (_worker_thread.joinable()) {
    _worker_thread.join();
  }
}

void PelorinTrayApp::_print(const std::string& line) const {
  print_line(line);
}

void PelorinTrayApp::run(TrayHost& host) {
  // Starts before the icon exists: until attach_icon(), state changes set the fields only and
  // touch no icon.
  _worker_thread = start_named_thread("SerialDaemon", [this] { worker_loop(); });
  TrayIconSetup setup;
  setup.name = "Pelorin";
  setup.image = _services.icon_image(ConnectionState::connecting, "");
  setup.title = std::string("Pelorin v") + HOST_VERSION + " (Starting...)";
  setup.menu = [this] { return build_menu_items(); };
  try {
    host.run(setup, [this](std::shared_ptr<TrayIcon> icon) {
      // Attach first, then test the event. on_exit() sets the event before it looks for the icon,
      // so an exit at the same moment is caught by one side or the other.
      attach_icon(icon);
      // An Exit that came before the icon existed (Ctrl-C during start-up) ends the loop too.
      if (_stop_event.is_set()) {
        icon->stop();
      }
    });
  } catch (...) {
    on_exit();
    throw;
  }
  // However the loop ended, the supervisor ends too; its session sees the events within one
  // pass, and its end steps stop the samplers.
  _stop_event.set();
  _reconnect_event.set();
  if (_worker_thread.joinable()) {
    _worker_thread.join();
  }
  std::lock_guard lock(_mutex);
  _icon.reset();
}

void PelorinTrayApp::attach_icon(std::shared_ptr<TrayIcon> icon) {
  std::lock_guard lock(_mutex);
  _icon = std::move(icon);
}

std::shared_ptr<TrayIcon> PelorinTrayApp::_icon_copy() const {
  std::lock_guard lock(_mutex);
  return _icon;
}

std::shared_ptr<WeatherLocations> PelorinTrayApp::weather_sampler() const {
  std::lock_guard lock(_mutex);
  return _weather_sampler;
}

void PelorinTrayApp::worker_loop() {
  // Declared outside the try block so that the samplers are still stopped after a failure in it.
  std::optional<SupervisorParts> parts;
  try {
    // The log stamps every record itself; a second stamp would only repeat it.
    const std::string banner = "Starting Pelorin background daemon...";
    _print(line_sink_stamps_lines() ? banner : "[" + _services.time_stamp() + "] " + banner);
    parts = _services.build_parts(
        _config,
        [weak = weak_from_this(), this](const std::string& status, const std::string& message) {
          // If the app is gone the report is dropped; while one is handled, self keeps the app
          // alive. This works only for an app owned by a std::shared_ptr.
          if (auto self = weak.lock()) {
            on_weather_location_status(status, message);
          }
        });
    SessionDeps deps = parts->deps;
    // These callbacks hold this without such a check: the supervisor runs on this thread, and the
    // destructor joins the thread before the members go.
    deps.client_version_callback = [this](const std::string& ver) { set_client_version(ver); };
    deps.command_queue = _command_queue;
    deps.event_callback = [this](DeviceEventKind kind, const DeviceEventValue& value) {
      on_device_event(kind, value);
    };
    {
      std::lock_guard lock(_mutex);
      _weather_sampler = parts->weather_locations;
    }
    _start_update_thread("UpdateCheck", false);
    // A port chosen later in the menu reconnects by request; new devices are seen either way.
    const std::optional<std::string> port = stored_port(*_config);
    // Lives in this block, so it is destroyed once the supervisor's run ends and before the
    // samplers stop.
    std::unique_ptr<SupervisorWatch> watch;
    if (_services.watch_system) {
      watch = _services.watch_system(*_supervisor, port && !is_auto_port(*port) ? *port : "");
    }
    _supervisor->run(deps);
  } catch (const std::exception& e) {
    _print(std::string("Background daemon worker failed: ") + e.what());
  }
  if (parts && parts->stop_samplers) {
    try {
      parts->stop_samplers();
    } catch (...) {
      // the samplers are stopped as far as they let us
    }
  }
  _print("Background daemon worker stopped.");
  update_tray_state(ConnectionState::disconnected);
}

void PelorinTrayApp::on_no_port(bool tell) {
  // Called without a port, which clears the recorded one; on_lost() keeps it.
  update_tray_state(ConnectionState::disconnected);
  if (tell) {
    _print(std::string(port_text("No COM port available. Retrying scan in 2s...",
                                 "No serial port available. Retrying scan in 2s...")));
  }
}

void PelorinTrayApp::on_port_found(const std::string& port) {
  _print(std::string(port_text("COM port found: ", "Serial port found: ")) + port);
}

void PelorinTrayApp::on_listing_failed(const std::string& failure) {
  update_tray_state(ConnectionState::disconnected);
  _print(std::string(LISTING_FAILED_PREFIX) + failure + std::string(LISTING_RETRY_TEXT));
}

void PelorinTrayApp::on_listing_restored() {
  _print(std::string(LISTING_RESTORED_TEXT));
}

void PelorinTrayApp::on_attempt(const std::string& port, bool tell) {
  update_tray_state(ConnectionState::connecting, port);
  if (tell) {
    _print("Attempting connection on " + port + " (baud=" + std::to_string(BAUD_RATE) + ")...");
  }
}

void PelorinTrayApp::on_connected(const std::string& port) {
  update_tray_state(ConnectionState::connected, port);
  _print("Connected to ESP32 on " + port + "!");
  std::uint64_t last = 0;
  {
    std::lock_guard lock(_mutex);
    last = _last_settings_line;
  }
  // A session that ended before its first pass left its settings in the queue: this session
  // sends those, so the board gets one set.
  if (last == 0 || _command_queue->taken() >= last) {
    // With last = 12, taken() = 12 means the whole set went out and a new one is due; taken() = 9
    // means some of its lines still wait, so none are added. Zero means no set was queued yet.
    sync_device_settings();
  }
}

void PelorinTrayApp::on_lost(const LostAttempt& lost) {
  const std::string text = "Serial link lost on " + lost.port + ": " + lost.failure;
  if (lost.tell) {
    _print(text);
  } else {
    trace(text);
  }
  update_tray_state(ConnectionState::disconnected, lost.port);  // the port stays recorded
}

void PelorinTrayApp::on_reconnect_requested(double) {
  _print("Immediate reconnection requested.");
}

void PelorinTrayApp::on_suspended() {
  update_tray_state(ConnectionState::disconnected);
  _print(std::string(SUSPENDED_TEXT));
}

void PelorinTrayApp::on_resumed() {
  _print(std::string(RESUMED_TEXT));
}

void PelorinTrayApp::send_device_command(const std::string& cmd) {
  _command_queue->put(cmd);
}

void PelorinTrayApp::sync_device_settings() {
  std::vector<std::string> lines;
  {
    // The lines are built under one lock, so they show the settings at one moment, then queued
    // without it.
    std::lock_guard lock(_mutex);
    for (const SettingDescriptor& setting : DEVICE_SETTINGS) {
      lines.push_back(setting_line(setting, _settings[static_cast<std::size_t>(setting.id)]));
    }
  }
  std::uint64_t last = 0;
  for (const std::string& line : lines) {
    // Only the number of the last line is kept: once that one is taken, the lines before it are
    // too.
    last = _command_queue->put(line);
  }
  std::lock_guard lock(_mutex);
  _last_settings_line = last;
}

// The caller must hold _mutex; the same goes for _title_locked(), which calls this. Without a
// known port, connecting reads "Connecting (Auto)...".
std::string PelorinTrayApp::_status_text_locked() const {
  if (_current_state == ConnectionState::connected && _connected_port) {
    return "Connected: " + *_connected_port;
  }
  if (_current_state == ConnectionState::connecting) {
    return "Connecting (" + _connected_port.value_or("Auto") + ")...";
  }
  return "Disconnected (No Device)";
}

std::string PelorinTrayApp::get_status_text() const {
  std::lock_guard lock(_mutex);
  return _status_text_locked();
}

std::string PelorinTrayApp::_title_locked() const {
  const std::string fw = _client_version.empty() ? "" : " [FW v" + _client_version + "]";
  return std::string("Pelorin v") + HOST_VERSION + fw + " (" + _status_text_locked() + ")";
}

std::string PelorinTrayApp::title() const {
  std::lock_guard lock(_mutex);
  return _title_locked();
}

void PelorinTrayApp::update_tray_state(ConnectionState state, std::optional<std::string> port) {
  std::shared_ptr<TrayIcon> icon;
  std::string title_text;
  {
    std::lock_guard lock(_mutex);
    _current_state = state;
    _connected_port = port;
    // Icon and title are copied together with the state, and the icon is called after the lock is
    // released, so no thread waits on _mutex while it redraws.
    icon = _icon;
    title_text = _title_locked();
  }
  if (!icon) {
    return;
  }
  try {
    icon->set_image(_services.icon_image(state, port.value_or("")));
    icon->set_title(title_text);
    icon->update_menu();
  } catch (...) {
    // the fields are set; a failing icon update is dropped
  }
}

void PelorinTrayApp::on_reconnect_clicked() {
  _print("User requested reconnect");
  // Only raises the event; the reconnecting is done on the worker thread.
  _reconnect_event.set();
}

void PelorinTrayApp::on_exit() {
  _print("Exiting application...");
  // Set before the icon is fetched, which run() counts on. The supervisor was given both events,
  // so both are set and a wait on either ends.
  _stop_event.set();
  _reconnect_event.set();
  if (auto icon = _icon_copy()) {
    icon->stop();
  }
}

PelorinTrayApp::Snapshot PelorinTrayApp::snapshot() const {
  std::lock_guard lock(_mutex);
  const auto value = [this](DeviceSetting setting) -> const SettingValue& {
    return _settings[static_cast<std::size_t>(setting)];
  };
  // Filled by position, so the order must follow the fields of Snapshot. Swapping bg_color and
  // led_color would still compile, as both are strings.
  return {_current_state,
          _connected_port,
          _detected_ports,
          _demo_active,
          std::get<int>(value(DeviceSetting::demo_interval)),
          _current_screen_id,
          std::get<int>(value(DeviceSetting::brightness)),
          std::get<std::string>(value(DeviceSetting::bg_color)),
          std::get<std::string>(value(DeviceSetting::led_color)),
          std::get<bool>(value(DeviceSetting::save_logs)),
          std::get<bool>(value(DeviceSetting::rotate_180)),
          _client_version,
          _update_info};
}

SettingValue PelorinTrayApp::_setting(DeviceSetting setting) const {
  std::lock_guard lock(_mutex);
  return _settings[static_cast<std::size_t>(setting)];
}

bool PelorinTrayApp::_flag(DeviceSetting setting) const {
  return std::get<bool>(_setting(setting));
}

// Memory first, then the file, with the lock released in between so that saving blocks no reader.
// Nothing is queued for the board here.
void PelorinTrayApp::_keep_setting(DeviceSetting setting, const SettingValue& value) {
  {
    std::lock_guard lock(_mutex);
    _settings[static_cast<std::size_t>(setting)] = value;
  }
  _config->set_and_save(std::string(descriptor_of(setting).key), setting_config(value));
}

bool PelorinTrayApp::_toggle_flag(DeviceSetting setting) {
  bool now = false;
  {
    // Read and written under one lock, so two toggles at once cancel out instead of both storing
    // the same value.
    std::lock_guard lock(_mutex);
    SettingValue& value = _settings[static_cast<std::size_t>(setting)];
    now = !std::get<bool>(value);
    value = now;
  }
  _config->set_and_save(std::string(descriptor_of(setting).key), now);
  return now;
}

void PelorinTrayApp::_refresh() {
  // Works on a copy of the pointer, so the icon stays alive through the call even if run() drops
  // its own.
  if (auto icon = _icon_copy()) {
    try {
      icon->update_menu();
    } catch (...) {
      // a failed rebuild shows at the next one
    }
  }
}

}  // namespace pelorin
