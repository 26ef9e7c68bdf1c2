/*
 * Keeps the tray's copy of the device settings in memory and carries each change on to the
 * settings file and, for menu choices, to the board's command queue. The constructor fills the
 * copy from the file, and later reads come from the copy alone. Every access to it takes _mutex,
 * which is not held while a value is saved or queued, so slow work holds up no reader.
 */
#include "tray_app/device_settings_editor.h"

#include <string>
#include <vector>

#include "common/line_printer.h"
#include "common/text.h"

namespace pelorin {
namespace {

// A value in the form the setting keeps: colours upper-cased.
SettingValue kept_form(SettingValue value) {
  // Only text changes here; numbers and flags pass through. A colour given as #ff8800 becomes
  // #FF8800.
  if (std::string* text = std::get_if<std::string>(&value)) {
    *text = to_upper_ascii(*text);
  }
  return value;
}

}  // namespace

DeviceSettingsEditor::DeviceSettingsEditor(std::shared_ptr<SharedConfig> config,
                                           std::shared_ptr<CommandQueue> command_queue)
    : _config(std::move(config)),
      _command_queue(std::move(command_queue)),
      _settings(read_device_settings(*_config)) {}

SettingValue DeviceSettingsEditor::value(DeviceSetting setting) const {
  std::lock_guard lock(_mutex);
  return _settings[static_cast<std::size_t>(setting)];
}

bool DeviceSettingsEditor::flag(DeviceSetting setting) const {
  // Throws std::bad_variant_access for a setting that holds no bool.
  return std::get<bool>(value(setting));
}

void DeviceSettingsEditor::keep(DeviceSetting setting, const SettingValue& value) {
  {
    std::lock_guard lock(_mutex);
    _settings[static_cast<std::size_t>(setting)] = value;
  }
  _config->set_and_save(std::string(descriptor_of(setting).key), setting_config(value));
}

bool DeviceSettingsEditor::toggle(DeviceSetting setting) {
  bool now = false;
  {
    // Read and flip share one lock: two toggles at once, starting from false, give true and then
    // false instead of both reading the same old value.
    std::lock_guard lock(_mutex);
    SettingValue& value = _settings[static_cast<std::size_t>(setting)];
    now = !std::get<bool>(value);
    value = now;
  }
  _config->set_and_save(std::string(descriptor_of(setting).key), now);
  return now;
}

void DeviceSettingsEditor::choose(DeviceSetting setting, const SettingValue& value) {
  const SettingDescriptor& descriptor = descriptor_of(setting);
  print_line(std::string(descriptor.chosen_prefix) + setting_text(value) +
             std::string(descriptor.chosen_suffix));
  // The file and the board get the same form, so a later holds() matches whatever case the menu
  // used.
  const SettingValue kept = kept_form(value);
  keep(setting, kept);
  _command_queue->put(setting_line(descriptor, kept));
}

bool DeviceSettingsEditor::holds(DeviceSetting setting, const SettingValue& value) const {
  return kept_form(this->value(setting)) == kept_form(value);
}

void DeviceSettingsEditor::push_all() {
  _push.push_now();
}

void DeviceSettingsEditor::push() {
  _push.push();
}

void DeviceSettingsEditor::fill(TraySnapshot& snapshot) const {
  std::lock_guard lock(_mutex);
  // Reads the array directly, since the member value() would lock _mutex a second time on this
  // thread.
  const auto value = [this](DeviceSetting setting) -> const SettingValue& {
    return _settings[static_cast<std::size_t>(setting)];
  };
  snapshot.demo_interval = std::get<int>(value(DeviceSetting::demo_interval));
  snapshot.brightness = std::get<int>(value(DeviceSetting::brightness));
  snapshot.bg_color = std::get<std::string>(value(DeviceSetting::bg_color));
  snapshot.led_color = std::get<std::string>(value(DeviceSetting::led_color));
  snapshot.save_logs = std::get<bool>(value(DeviceSetting::save_logs));
  snapshot.rotate_180 = std::get<bool>(value(DeviceSetting::rotate_180));
}

}  // namespace pelorin
