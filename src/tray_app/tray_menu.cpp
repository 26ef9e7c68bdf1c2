#include <exception>

#include "common/text.h"
#include "platform/port_words.h"
#include "tray_app/menu_tables.h"
#include "tray_app/pelorin_tray_app.h"
#include "version.h"

namespace pelorin {
namespace {

// A switch as the log shows it.
const char* true_false_text(bool on) {
  return on ? "True" : "False";
}

SettingValue as_setting(int value) {
  return value;
}
SettingValue as_setting(std::string_view value) {
  return std::string(value);
}

// The radio items of a menu table for one setting.
template <typename Value, std::size_t N>
std::vector<MenuItem> setting_radios(PelorinTrayApp& app, DeviceSetting setting,
                                     const std::array<MenuRow<Value>, N>& rows) {
  std::vector<MenuItem> items;
  for (const auto& row : rows) {
    items.push_back(MenuItem::make_radio(std::string(row.label),
                                         app.on_select_setting(setting, as_setting(row.value)),
                                         app.is_setting_selected(setting, as_setting(row.value))));
  }
  return items;
}

// A chosen value in the form the setting keeps: colours upper-cased.
SettingValue kept_form(SettingValue value) {
  if (std::string* text = std::get_if<std::string>(&value)) {
    *text = to_upper_ascii(*text);
  }
  return value;
}

}  // namespace

std::vector<MenuItem> PelorinTrayApp::build_menu_items() {
  using M = MenuItem;
  std::vector<platform::PortInfo> ports;
  try {
    ports = _services.list_ports();
  } catch (const std::exception&) {
    ports.clear();
  }
  {
    std::lock_guard lock(_mutex);
    _detected_ports = ports;
  }
  const Snapshot s = snapshot();

  std::vector<M> port_items;
  std::string auto_label = "Auto-Detect ESP32";
  if (s.connected_port && is_auto_port(stored_port(*_config))) {
    auto_label += " (Active: " + *s.connected_port + ")";
  }
  port_items.push_back(M::make_radio(auto_label, on_select_port("AUTO"), is_port_selected("AUTO")));
  port_items.push_back(M::make_separator());
  for (const platform::PortInfo& p : ports) {
    std::string label = p.device;
    const std::string description = p.description.value_or("");
    if (!description.empty() && description != "n/a" && description != p.device) {
      label += " (" + description + ")";
    }
    port_items.push_back(
        M::make_radio(label, on_select_port(p.device), is_port_selected(p.device)));
  }
  if (ports.empty()) {
    port_items.push_back(
        M::make_disabled(std::string(port_text("No COM ports found", "No serial ports found"))));
  }

  std::vector<M> screens;
  for (const auto& row : SCREENS) {
    screens.push_back(M::make_radio(std::string(row.label), on_select_screen(row.value),
                                    is_screen_selected(row.value)));
  }
  std::vector<M> intervals = setting_radios(*this, DeviceSetting::demo_interval, DEMO_INTERVALS);
  std::vector<M> brightness = setting_radios(*this, DeviceSetting::brightness, BRIGHTNESS_PRESETS);
  std::vector<M> backgrounds = setting_radios(*this, DeviceSetting::bg_color, BG_COLOR_PRESETS);
  std::vector<M> leds = setting_radios(*this, DeviceSetting::led_color, LED_COLOR_PRESETS);
  std::vector<M> settings;
  settings.push_back(
      M::make_action("Set Weather Location...", [this](const M&) { on_set_weather_location(); }));
  settings.push_back(M::make_submenu("Screen Brightness", std::move(brightness)));
  settings.push_back(M::make_submenu("Background Color", std::move(backgrounds)));
  settings.push_back(M::make_submenu("LED Torch Color", std::move(leds)));
  settings.push_back(M::make_separator());
  settings.push_back(M::make_check(
      "Rotate Screen 180\xC2\xB0", [this](const M&) { on_toggle_screen_rotation(); },
      [this] { return is_screen_rotated(); }));
  settings.push_back(M::make_check(
      "Save Logs to File", [this](const M&) { on_toggle_save_logs(); },
      [this] { return is_save_logs_checked(); }));
  settings.push_back(M::make_separator());
  settings.push_back(
      M::make_action("Calibrate Touch Screen...", [this](const M&) { on_calibrate_touch(); }));
  settings.push_back(M::make_action("Reset Touch Calibration",
                                    [this](const M&) { on_reset_touch_calibration(); }));

  std::vector<M> top;
  top.push_back(M::make_disabled("\xE2\x97\x8F Status: " + get_status_text()));
  if (s.update_info && s.update_info->host_update_available) {
    const std::string current =
        s.update_info->current_host.empty() ? HOST_VERSION : s.update_info->current_host;
    top.push_back(M::make_action(
        "\xE2\xAC\x86 Host App Update (" + current + " -> " + s.update_info->latest_host + ")",
        [this](const M&) { on_host_update_clicked(); }));
  }
  if (s.update_info && s.update_info->client_update_available) {
    const std::string current =
        s.update_info->current_client.empty() ? s.client_version : s.update_info->current_client;
    const std::string label =
        current.empty() ? "\xE2\xAC\x86 Firmware Update (-> " + s.update_info->latest_client + ")"
                        : "\xE2\xAC\x86 Firmware Update (" + current + " -> " +
                              s.update_info->latest_client + ")";
    top.push_back(M::make_action(label, [this](const M&) { on_firmware_update_clicked(); }));
  }
  top.push_back(M::make_disabled(std::string("Version: Host v") + HOST_VERSION + " | FW " +
                                 (s.client_version.empty() ? "Unknown" : "v" + s.client_version)));
  top.push_back(M::make_separator());
  top.push_back(M::make_submenu("Display Screen", std::move(screens)));
  top.push_back(M::make_separator());
  top.push_back(M::make_check(
      "Run Demo Mode", [this](const M&) { on_toggle_demo(); },
      [this] { return is_demo_active(); }));
  top.push_back(M::make_submenu("Demo Scroll Interval", std::move(intervals)));
  top.push_back(M::make_submenu("Device Settings", std::move(settings)));
  top.push_back(M::make_separator());
  top.push_back(M::make_submenu(std::string(port_text("Select COM Port", "Select Serial Port")),
                                std::move(port_items)));
  top.push_back(M::make_action("Reconnect Serial", [this](const M&) { on_reconnect_clicked(); }));
  top.push_back(M::make_separator());
  top.push_back(
      M::make_action("Check for Updates", [this](const M&) { on_check_updates_clicked(); }));
  top.push_back(M::make_check(
      _services.autostart_label ? _services.autostart_label() : "Start with Windows",
      [this](const M&) { on_toggle_autostart(); }, [this] { return is_autostart_checked(); }));
  M folder = M::make_action("Open Logs & Config Folder", [this](const M&) { on_open_folder(); });
  folder.is_default = true;
  top.push_back(std::move(folder));
  top.push_back(M::make_separator());
  top.push_back(M::make_action("Exit", [this](const M&) { on_exit(); }));
  return top;
}

PelorinTrayApp::Action PelorinTrayApp::on_select_screen(int screen_id) {
  return [this, screen_id](const MenuItem& item) {
    _print("Switching screen to ID " + std::to_string(screen_id) + " (" + item.label + ")");
    {
      std::lock_guard lock(_mutex);
      _current_screen_id = screen_id;
      _demo_active = false;
    }
    send_device_command("GOTO:" + std::to_string(screen_id));
    _refresh();
  };
}

PelorinTrayApp::Action PelorinTrayApp::on_select_setting(DeviceSetting setting,
                                                         SettingValue value) {
  return [this, setting, value](const MenuItem&) {
    const SettingDescriptor& descriptor = descriptor_of(setting);
    _print(std::string(descriptor.chosen_prefix) + setting_text(value) +
           std::string(descriptor.chosen_suffix));
    const SettingValue kept = kept_form(value);
    _keep_setting(setting, kept);
    send_device_command(setting_line(descriptor, kept));
    _refresh();
  };
}

PelorinTrayApp::Action PelorinTrayApp::on_select_port(std::string port_name) {
  return [this, port_name](const MenuItem&) {
    _print("User selected port: " + port_name);
    _config->set_and_save("port", port_name);
    _reconnect_event.set();
    _refresh();
  };
}

PelorinTrayApp::Predicate PelorinTrayApp::is_screen_selected(int screen_id) {
  return [this, screen_id] {
    std::lock_guard lock(_mutex);
    return _current_screen_id && *_current_screen_id == screen_id;
  };
}

PelorinTrayApp::Predicate PelorinTrayApp::is_setting_selected(DeviceSetting setting,
                                                              SettingValue value) {
  return [this, setting, wanted = kept_form(std::move(value))] {
    return kept_form(_setting(setting)) == wanted;
  };
}

PelorinTrayApp::Predicate PelorinTrayApp::is_port_selected(std::string port_name) {
  return [this, name = std::move(port_name)] { return equals_ci(stored_port(*_config), name); };
}

void PelorinTrayApp::on_toggle_demo() {
  bool now = false;
  {
    std::lock_guard lock(_mutex);
    _demo_active = !_demo_active;
    now = _demo_active;
  }
  const std::string line = now ? "DEMO:ON" : "DEMO:OFF";
  _print("User toggled demo mode: " + line);
  send_device_command(line);
  _refresh();
}

void PelorinTrayApp::on_toggle_screen_rotation() {
  const bool now = _toggle_flag(DeviceSetting::rotate_180);
  send_device_command(setting_line(descriptor_of(DeviceSetting::rotate_180), now));
  _print(std::string("Rotate screen 180\xC2\xB0: ") + true_false_text(now));
  _refresh();
}

void PelorinTrayApp::on_toggle_save_logs() {
  const bool now = _toggle_flag(DeviceSetting::save_logs);
  if (_services.setup_file_logging) {
    const std::string failure = _services.setup_file_logging(now);
    if (!failure.empty()) {
      notify("Save Logs to File", failure);
    }
  }
  send_device_command(setting_line(descriptor_of(DeviceSetting::save_logs), now));
  _print(std::string("Saving logs to file: ") + true_false_text(now));
  _refresh();
}

void PelorinTrayApp::on_toggle_autostart() {
  const bool now = !_services.is_autostart_configured();
  _services.set_autostart(now);
  _config->set_and_save("autostart", now);
  _refresh();
}

void PelorinTrayApp::on_open_folder() {
  try {
    _services.open_data_folder();
  } catch (const std::exception& e) {
    _print(std::string("Failed to open data directory: ") + e.what());
  }
}

bool PelorinTrayApp::is_demo_active() const {
  std::lock_guard lock(_mutex);
  return _demo_active;
}

bool PelorinTrayApp::is_screen_rotated() const {
  return _flag(DeviceSetting::rotate_180);
}

bool PelorinTrayApp::is_save_logs_checked() const {
  return _flag(DeviceSetting::save_logs);
}

bool PelorinTrayApp::is_autostart_checked() const {
  return _services.is_autostart_configured();
}

void PelorinTrayApp::on_set_weather_location() {
  const std::shared_ptr<TrayIcon> icon = _icon_copy();
  if (!icon) {
    return;
  }
  const std::optional<Config> city = _config->get("weather_city");
  std::string initial = city && city->is_string() ? city->get<std::string>() : "";
  std::weak_ptr<PelorinTrayApp> weak = weak_from_this();
  auto prompt = std::make_shared<WeatherPromptLogic>(
      [weak]() -> std::shared_ptr<WeatherLocations> {
        auto self = weak.lock();
        return self ? self->weather_sampler() : nullptr;
      },
      [weak](const std::string& t, const std::string& m) {
        if (auto self = weak.lock()) {
          self->notify(t, m);
        }
      },
      std::move(initial));
  try {
    icon->open_weather_prompt(std::move(prompt));
  } catch (const std::exception& e) {
    notify("Weather Location", std::string("Could not open the city prompt: ") + e.what());
  }
}

}  // namespace pelorin
