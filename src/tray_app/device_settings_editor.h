#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/command_queue.h"
#include "config_mgr/device_settings.h"
#include "config_mgr/shared_config.h"
#include "tray_app/tray_state.h"

namespace pelorin {

// The device settings as the tray edits them: read from the settings file at start, changed
// from the menu or by the board's own reports, saved at once, and pushed to the board. Any
// thread may call.
class DeviceSettingsEditor {
 public:
  DeviceSettingsEditor(std::shared_ptr<SharedConfig> config,
                       std::shared_ptr<CommandQueue> command_queue);

  SettingValue value(DeviceSetting setting) const;
  bool flag(DeviceSetting setting) const;
  // Sets the value, then saves it in the settings.
  void keep(DeviceSetting setting, const SettingValue& value);
  // Flips a flag setting and keeps it; the new value.
  bool toggle(DeviceSetting setting);
  // A value chosen in the menu: printed, kept in its own form (colours upper-cased) and sent.
  void choose(DeviceSetting setting, const SettingValue& value);
  // True when the setting holds the value, in the form it is kept.
  bool holds(DeviceSetting setting, const SettingValue& value) const;

  // Queues every setting's line, in the order of DEVICE_SETTINGS.
  void push_all();
  // At connect and after every REQ:INIT: queues the lines unless the last set still waits.
  void push();
  // Fills the settings' fields of the snapshot.
  void fill(TraySnapshot& snapshot) const;

 private:
  std::shared_ptr<SharedConfig> _config;
  std::shared_ptr<CommandQueue> _command_queue;
  mutable std::mutex _mutex;      // guards _settings
  DeviceSettingValues _settings;  // in the order of DEVICE_SETTINGS
  DeviceSettingsPush _push{_command_queue, [this] {
                             std::lock_guard lock(_mutex);
                             return _settings;
                           }};
};

}  // namespace pelorin
