#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/command_queue.h"
#include "config_mgr/shared_config.h"

namespace pelorin {

// The settings that the host keeps for the board, in the order in which they are pushed.
enum class DeviceSetting { demo_interval, brightness, bg_color, led_color, save_logs, rotate_180 };
inline constexpr std::size_t DEVICE_SETTING_COUNT = 6;

enum class SettingKind { whole_number, colour, flag };

// A whole number, a colour text ("#" and six upper-case hexadecimal digits) or a flag.
using SettingValue = std::variant<int, std::string, bool>;

// One device setting: where it is stored, what a stored value may be, and how it goes to the
// board (the command followed by the value).
struct SettingDescriptor {
  DeviceSetting id;
  std::string_view key;
  SettingKind kind;
  int minimum = 0;  // whole numbers: the accepted range
  int maximum = 0;
  int default_number = 0;
  std::string_view default_colour;
  bool default_flag = false;
  std::string_view command;
  // The line printed when the menu chooses a value: prefix, the value, suffix.
  std::string_view chosen_prefix;
  std::string_view chosen_suffix;
};

inline constexpr int DEFAULT_DEMO_INTERVAL_MS = 5000;
// Any interval the board itself may report is kept: only what no board could mean is refused.
inline constexpr int DEMO_INTERVAL_MIN_MS = 1;
inline constexpr int DEMO_INTERVAL_MAX_MS = std::numeric_limits<int>::max();
inline constexpr int DEFAULT_BRIGHTNESS_PERCENT = 100;
inline constexpr int BRIGHTNESS_MIN_PERCENT = 0;
inline constexpr int BRIGHTNESS_MAX_PERCENT = 100;

inline constexpr std::array<SettingDescriptor, DEVICE_SETTING_COUNT> DEVICE_SETTINGS = {{
    {DeviceSetting::demo_interval, "demo_interval", SettingKind::whole_number, DEMO_INTERVAL_MIN_MS,
     DEMO_INTERVAL_MAX_MS, DEFAULT_DEMO_INTERVAL_MS, "", false,
     "DEMO:INTERVAL:", "Setting demo interval: ", "ms"},
    {DeviceSetting::brightness, "brightness", SettingKind::whole_number, BRIGHTNESS_MIN_PERCENT,
     BRIGHTNESS_MAX_PERCENT, DEFAULT_BRIGHTNESS_PERCENT, "", false,
     "SET:BRIGHTNESS:", "Setting screen brightness: ", "%"},
    {DeviceSetting::bg_color, "bg_color", SettingKind::colour, 0, 0, 0, "#000000", false,
     "SET:BG_COLOR:", "Setting background color: ", ""},
    {DeviceSetting::led_color, "led_color", SettingKind::colour, 0, 0, 0, "#FFFFFF", false,
     "SET:LED_COLOR:", "Setting LED torch color: ", ""},
    {DeviceSetting::save_logs, "save_logs", SettingKind::flag, 0, 0, 0, "", false,
     "SET:SAVE_LOGS:", "", ""},
    {DeviceSetting::rotate_180, "rotate_180", SettingKind::flag, 0, 0, 0, "", false,
     "SET:ROTATE_180:", "", ""},
}};

constexpr const SettingDescriptor& descriptor_of(DeviceSetting setting) {
  return DEVICE_SETTINGS[static_cast<std::size_t>(setting)];
}

SettingValue default_value(const SettingDescriptor& setting);
// The value in the setting's own form (colours upper-cased), absent when a stored value of
// this kind is refused. Flags take the truth value of anything.
std::optional<SettingValue> accepted_value(const SettingDescriptor& setting, const Config& value);
// The stored value, or the default: quietly for a missing key, with one line for a refused one.
SettingValue read_setting(const SharedConfig& config, const SettingDescriptor& setting);
// The value as the board and the log take it: the number, the colour, 1 or 0.
std::string setting_text(const SettingValue& value);
// The line that pushes the value to the board.
std::string setting_line(const SettingDescriptor& setting, const SettingValue& value);
// The value as it is saved in the settings.
Config setting_config(const SettingValue& value);

// Every device setting's value, in the order of DEVICE_SETTINGS.
using DeviceSettingValues = std::array<SettingValue, DEVICE_SETTING_COUNT>;

// Each setting as read_setting reads it.
DeviceSettingValues read_device_settings(const SharedConfig& config);
// The six lines that push the values, in the table's order.
std::vector<std::string> device_setting_lines(const DeviceSettingValues& values);
// The lines joined by ", ", for a log line that tells what will be pushed.
std::string device_settings_summary(const DeviceSettingValues& values);

// Puts the device settings into the command queue, for the session to send: once the greeting
// is out (at connect) and again whenever the board says REQ:INIT. A push while the previous set
// still waits in the queue adds none: the waiting set goes out after whatever the board said, so
// the board gets one set. Safe from any thread.
class DeviceSettingsPush {
 public:
  using Current = std::function<DeviceSettingValues()>;

  DeviceSettingsPush(std::shared_ptr<CommandQueue> queue, Current current);

  // Queues the six lines unless the previous set is still in the queue; true when queued.
  bool push();
  // Queues the six lines whatever waits.
  void push_now();

 private:
  std::shared_ptr<CommandQueue> _queue;
  Current _current;
  std::mutex _mutex;
  std::uint64_t _last_line = 0;  // the queue's number of the last line pushed; 0 before any
};

}  // namespace pelorin
