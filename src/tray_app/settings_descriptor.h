#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config_mgr/shared_config.h"

namespace pelorin {

// The device settings that the tray keeps, in the order in which they are pushed to the board.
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
inline constexpr int DEMO_INTERVAL_MIN_MS = 1000;
inline constexpr int DEMO_INTERVAL_MAX_MS = 3600000;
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

// The stored port as text: the key's default "AUTO" when missing, the empty text (no port) for
// null, and other kinds in their JSON form.
std::string stored_port(const SharedConfig& config);
// True for "AUTO" in any case: the port is found by automatic detection.
bool is_auto_port(std::string_view port);

}  // namespace pelorin
