/*
 * Builds the tray menu as a list of items and carries out what its entries do. build_menu_items
 * lists the ports, takes a snapshot of the state and fixes the labels from them, while radio and
 * check marks are predicates that read the live state or settings when called. A handler that
 * changes a choice stores it first, then queues a line for the board or asks for a reconnect where
 * that is needed, and ends with a refresh so that the menu shows the new choice. Handlers and
 * predicates hold plain pointers or references to this object and its parts, so neither may be
 * destroyed while an item can still be called.
 */
#include "tray_app/tray_menu.h"

#include <exception>

#include "common/line_printer.h"
#include "common/text.h"
#include "config_mgr/host_settings.h"
#include "platform/port_words.h"
#include "tray_app/menu_tables.h"
#include "version.h"

namespace pelorin {
namespace {

// A switch as the log shows it.
const char* true_false_text(bool on) {
  return on ? "True" : "False";
}

// Overloaded on the row's value type, so that setting_radios handles number tables and text tables
// with the same code.
SettingValue as_setting(int value) {
  return value;
}
// Copies the characters, so the closures that keep the setting own their text instead of a view of
// it.
SettingValue as_setting(std::string_view value) {
  return std::string(value);
}

// The radio items of a menu table for one setting.
template <typename Value, std::size_t N>
std::vector<MenuItem> setting_radios(TrayMenu& menu, DeviceSetting setting,
                                     const std::array<MenuRow<Value>, N>& rows) {
  // The handler and the predicate of a row get the same setting and value, so the row that was
  // clicked is the row that is marked afterwards. A stored value that matches no preset leaves the
  // whole group unmarked.
  std::vector<MenuItem> items;
  items.reserve(rows.size());
  for (const auto& row : rows) {
    items.push_back(MenuItem::make_radio(std::string(row.label),
                                         menu.on_select_setting(setting, as_setting(row.value)),
                                         menu.is_setting_selected(setting, as_setting(row.value))));
  }
  return items;
}

}  // namespace

// The services are kept by reference and Parts is a struct of references, so copying it copies no
// part; the caller must keep all of them alive for as long as the menu. The config and the command
// queue are shared instead.
TrayMenu::TrayMenu(const TrayServices& services, std::shared_ptr<SharedConfig> config,
                   std::shared_ptr<CommandQueue> command_queue, Parts parts, TrayOwner owner)
    : _services(services),
      _config(std::move(config)),
      _command_queue(std::move(command_queue)),
      _parts(parts),
      _owner(std::move(owner)) {}

// Puts the automatic choice first, then one radio per port found. The marks compare names with the
// stored port, so a stored port that is unplugged, and hence not in the list, leaves every row
// unmarked.
std::vector<MenuItem> TrayMenu::_port_items(const std::vector<platform::PortInfo>& ports,
                                            const TraySnapshot& s) {
  using M = MenuItem;
  std::vector<M> items;
  std::string auto_label = "Auto-Detect ESP32";
  // The port in use is named here only under automatic detection, as with a fixed port that port's
  // own row has the mark. With COM5 in use the label becomes "Auto-Detect ESP32 (Active: COM5)".
  if (s.connected_port && is_auto_port(stored_port(*_config))) {
    auto_label += " (Active: " + *s.connected_port + ")";
  }
  items.push_back(M::make_radio(auto_label, on_select_port("AUTO"), is_port_selected("AUTO")));
  items.push_back(M::make_separator());
  for (const platform::PortInfo& p : ports) {
    std::string label = p.device;
    const std::string description = p.description.value_or("");
    // Leaves out descriptions that would tell the user nothing: an absent or empty one, "n/a", and
    // one that repeats the device name. Device COM3 described as "USB Serial" gives "COM3 (USB
    // Serial)"; described as "COM3" it stays "COM3".
    if (!description.empty() && description != "n/a" && description != p.device) {
      label += " (" + description + ")";
    }
    items.push_back(M::make_radio(label, on_select_port(p.device), is_port_selected(p.device)));
  }
  if (ports.empty()) {
    items.push_back(
        M::make_disabled(std::string(port_text("No COM ports found", "No serial ports found"))));
  }
  return items;
}

std::vector<MenuItem> TrayMenu::_device_settings_items() {
  using M = MenuItem;
  std::vector<M> brightness = setting_radios(*this, DeviceSetting::brightness, BRIGHTNESS_PRESETS);
  std::vector<M> backgrounds = setting_radios(*this, DeviceSetting::bg_color, BG_COLOR_PRESETS);
  std::vector<M> leds = setting_radios(*this, DeviceSetting::led_color, LED_COLOR_PRESETS);
  // The lambdas below capture these local references by reference, which binds them to the parts
  // themselves and not to this stack frame. They therefore stay valid after the method returns,
  // for as long as the parts live.
  DeviceEvents& events = _parts.events;
  DeviceSettingsEditor& settings = _parts.settings;
  std::vector<M> items;
  items.push_back(
      M::make_action("Set Weather Location...", [this](const M&) { on_set_weather_location(); }));
  items.push_back(M::make_submenu("Screen Brightness", std::move(brightness)));
  items.push_back(M::make_submenu("Background Color", std::move(backgrounds)));
  items.push_back(M::make_submenu("LED Torch Color", std::move(leds)));
  items.push_back(M::make_separator());
  items.push_back(M::make_check(
      "Rotate Screen 180\xC2\xB0", [this](const M&) { on_toggle_screen_rotation(); },
      [&settings] { return settings.flag(DeviceSetting::rotate_180); }));
  items.push_back(M::make_check(
      "Save Logs to File", [this](const M&) { on_toggle_save_logs(); },
      [&settings] { return settings.flag(DeviceSetting::save_logs); }));
  items.push_back(M::make_separator());
  items.push_back(M::make_action("Calibrate Touch Screen...",
                                 [&events](const M&) { events.on_calibrate_touch(); }));
  items.push_back(M::make_action("Reset Touch Calibration",
                                 [&events](const M&) { events.on_reset_touch_calibration(); }));
  return items;
}

// Gives no items, one or two, and none at all until a check has stored its result. The caller puts
// them right under the status line.
std::vector<MenuItem> TrayMenu::_update_items(const TraySnapshot& s) {
  using M = MenuItem;
  UpdateNotifications& updates = _parts.updates;
  std::vector<M> items;
  if (s.update_info && s.update_info->host_update_available) {
    // A check result that does not name the current host version falls back to the version built
    // into this program.
    const std::string current =
        s.update_info->current_host.empty() ? HOST_VERSION : s.update_info->current_host;
    items.push_back(M::make_action(
        "\xE2\xAC\x86 Host App Update (" + current + " -> " + s.update_info->latest_host + ")",
        [&updates](const M&) { updates.on_host_update_clicked(); }));
  }
  if (s.update_info && s.update_info->client_update_available) {
    // Falls back to the version the board reported. If that is empty too, the label drops the left
    // side: "(-> 1.4.0)" in place of "(1.3.2 -> 1.4.0)".
    const std::string current =
        s.update_info->current_client.empty() ? s.client_version : s.update_info->current_client;
    const std::string label =
        current.empty() ? "\xE2\xAC\x86 Firmware Update (-> " + s.update_info->latest_client + ")"
                        : "\xE2\xAC\x86 Firmware Update (" + current + " -> " +
                              s.update_info->latest_client + ")";
    items.push_back(
        M::make_action(label, [&updates](const M&) { updates.on_firmware_update_clicked(); }));
  }
  return items;
}

std::vector<MenuItem> TrayMenu::build_menu_items() {
  using M = MenuItem;
  std::vector<platform::PortInfo> ports;
  // A failed listing counts as no ports, so the menu still opens, with the automatic choice and
  // the disabled "none found" row in its port list.
  try {
    ports = _services.list_ports();
  } catch (const std::exception&) {
    ports.clear();
  }
  // Passed as a copy, because the port rows below still need the list. Storing it before the
  // snapshot means the snapshot already holds these ports.
  _parts.state.set_detected_ports(ports);
  // One copy for the port rows, the update entries and the version line, so their labels agree
  // even if another thread changes the state meanwhile.
  const TraySnapshot s = _parts.state.snapshot();

  std::vector<M> port_items = _port_items(ports, s);
  std::vector<M> screens;
  screens.reserve(std::size(SCREENS));
  for (const auto& row : SCREENS) {
    screens.push_back(M::make_radio(std::string(row.label), on_select_screen(row.value),
                                    is_screen_selected(row.value)));
  }
  std::vector<M> intervals = setting_radios(*this, DeviceSetting::demo_interval, DEMO_INTERVALS);
  TrayState& state = _parts.state;
  TrayConnection& connection = _parts.connection;

  std::vector<M> top;
  top.push_back(M::make_disabled("\xE2\x97\x8F Status: " + state.status_text()));
  // The temporary list lives until the loop ends, so its items can be moved out one by one.
  for (M& item : _update_items(s)) {
    top.push_back(std::move(item));
  }
  top.push_back(M::make_disabled(std::string("Version: Host v") + HOST_VERSION + " | FW " +
                                 (s.client_version.empty() ? "Unknown" : "v" + s.client_version)));
  top.push_back(M::make_separator());
  top.push_back(M::make_submenu("Display Screen", std::move(screens)));
  top.push_back(M::make_separator());
  top.push_back(M::make_check(
      "Run Demo Mode", [this](const M&) { on_toggle_demo(); },
      [&state] { return state.demo_active(); }));
  top.push_back(M::make_submenu("Demo Scroll Interval", std::move(intervals)));
  top.push_back(M::make_submenu("Device Settings", _device_settings_items()));
  top.push_back(M::make_separator());
  top.push_back(M::make_submenu(std::string(port_text("Select COM Port", "Select Serial Port")),
                                std::move(port_items)));
  top.push_back(M::make_action("Reconnect Serial",
                               [&connection](const M&) { connection.on_reconnect_clicked(); }));
  top.push_back(M::make_separator());
  UpdateNotifications& updates = _parts.updates;
  top.push_back(M::make_action("Check for Updates",
                               [&updates](const M&) { updates.on_check_updates_clicked(); }));
  // The label service may be unset, and calling an empty std::function throws, hence the test and
  // the fixed text. The mark asks the system's autostart state and not the saved "autostart"
  // value.
  top.push_back(M::make_check(
      _services.autostart_label ? _services.autostart_label() : "Start with Windows",
      [this](const M&) { on_toggle_autostart(); },
      [this] { return _services.is_autostart_configured(); }));
  M folder = M::make_action("Open Logs & Config Folder", [this](const M&) { on_open_folder(); });
  folder.is_default = true;
  top.push_back(std::move(folder));
  top.push_back(M::make_separator());
  top.push_back(M::make_action("Exit", [&connection](const M&) { connection.on_exit(); }));
  return top;
}

// Returns the handler for one screen. For ID 3 it records screen 3, queues "GOTO:3" and refreshes;
// choose_screen also clears the demo flag, so the refreshed menu shows demo mode unticked.
TrayMenu::Action TrayMenu::on_select_screen(int screen_id) {
  return [this, screen_id](const MenuItem& item) {
    print_line("Switching screen to ID " + std::to_string(screen_id) + " (" + item.label + ")");
    _parts.state.choose_screen(screen_id);
    _command_queue->put("GOTO:" + std::to_string(screen_id));
    _parts.icon.refresh();
  };
}

// Queues nothing itself, since choose already stores, saves and pushes the value. The rotation and
// log switches differ: they go through toggle and queue their line on their own.
TrayMenu::Action TrayMenu::on_select_setting(DeviceSetting setting, SettingValue value) {
  return [this, setting, value = std::move(value)](const MenuItem&) {
    _parts.settings.choose(setting, value);
    _parts.icon.refresh();
  };
}

// Saves the port before asking for the reconnect; the other way round, the reconnect could still
// read the old port. "AUTO" takes the same path as a device name.
TrayMenu::Action TrayMenu::on_select_port(std::string port_name) {
  return [this, port_name = std::move(port_name)](const MenuItem&) {
    print_line("User selected port: " + port_name);
    _config->set_and_save("port", port_name);
    _parts.connection.request_reconnect();
    _parts.icon.refresh();
  };
}

TrayMenu::Predicate TrayMenu::is_screen_selected(int screen_id) {
  return [this, screen_id] { return _parts.state.is_screen(screen_id); };
}

TrayMenu::Predicate TrayMenu::is_setting_selected(DeviceSetting setting, SettingValue value) {
  return
      [this, setting, wanted = std::move(value)] { return _parts.settings.holds(setting, wanted); };
}

// Reads the stored port at each call and ignores case, so a stored "com3" marks the row COM3, and
// "auto" marks the automatic one.
TrayMenu::Predicate TrayMenu::is_port_selected(std::string port_name) {
  return [this, name = std::move(port_name)] { return equals_ci(stored_port(*_config), name); };
}

// Uses the value that toggle_demo returns instead of reading the flag again, so the queued line
// matches this flip even if another thread changes the flag right after.
void TrayMenu::on_toggle_demo() {
  const bool now = _parts.state.toggle_demo();
  const std::string line = now ? "DEMO:ON" : "DEMO:OFF";
  print_line("User toggled demo mode: " + line);
  _command_queue->put(line);
  _parts.icon.refresh();
}

void TrayMenu::on_toggle_screen_rotation() {
  const bool now = _parts.settings.toggle(DeviceSetting::rotate_180);
  _command_queue->put(setting_line(descriptor_of(DeviceSetting::rotate_180), now));
  print_line(std::string("Rotate screen 180\xC2\xB0: ") + true_false_text(now));
  _parts.icon.refresh();
}

// The log is switched before the message is printed, so the message already falls under the new
// setting. The board is told of the switch as well, through the queued line.
void TrayMenu::on_toggle_save_logs() {
  const bool now = _parts.settings.toggle(DeviceSetting::save_logs);
  _parts.events.apply_save_logs(now);
  _command_queue->put(setting_line(descriptor_of(DeviceSetting::save_logs), now));
  print_line(std::string("Saving logs to file: ") + true_false_text(now));
  _parts.icon.refresh();
}

// Flips what the system reports, not what the config holds, so the entry does the right thing even
// if autostart was changed outside the program.
void TrayMenu::on_toggle_autostart() {
  const bool now = !_services.is_autostart_configured();
  _services.set_autostart(now);
  _config->set_and_save("autostart", now);
  _parts.icon.refresh();
}

void TrayMenu::on_open_folder() {
  try {
    _services.open_data_folder();
  } catch (const std::exception& e) {
    print_line(std::string("Failed to open data directory: ") + e.what());
  }
}

// The prompt is opened through the icon, so without one there is nothing to do. The local shared
// pointer keeps the icon alive through the call, even if the handle is released meanwhile.
void TrayMenu::on_set_weather_location() {
  const std::shared_ptr<TrayIcon> icon = _parts.icon.get();
  if (!icon) {
    return;
  }
  const std::optional<Config> city = _config->get("weather_city");
  // An absent city, or a config value that is not text, starts the prompt empty; get<std::string>
  // on another type would throw.
  std::string initial = city && city->is_string() ? city->get<std::string>() : "";
  // The prompt may outlive the tray: it reaches the parts only while their owner lives.
  std::weak_ptr<void> owner = _owner();
  TrayConnection& connection = _parts.connection;
  TrayIconHandle& handle = _parts.icon;
  auto prompt = std::make_shared<WeatherPromptLogic>(
      [owner, &connection]() -> std::shared_ptr<WeatherLocations> {
        // The lock holds the owner only while the sampler is fetched; after that the caller relies
        // on the shared pointer it was given. With the tray gone it gets null.
        auto alive = owner.lock();
        return alive ? connection.weather_sampler() : nullptr;
      },
      [owner, &handle](const std::string& t, const std::string& m) {
        // The named pointer keeps the owner, and with it the handle, alive until notify returns.
        // Once the tray is gone the message is dropped.
        if (auto alive = owner.lock()) {
          handle.notify(t, m);
        }
      },
      std::move(initial));
  // The user asked for a window, so a failure to open it is shown as a balloon and not just
  // printed.
  try {
    icon->open_weather_prompt(std::move(prompt));
  } catch (const std::exception& e) {
    _parts.icon.notify("Weather Location",
                       std::string("Could not open the city prompt: ") + e.what());
  }
}

}  // namespace pelorin
