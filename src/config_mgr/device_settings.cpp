/*
 * Turns stored device settings into typed values, with the table's default where one is missing or
 * refused, and then into command lines for the board. Reading goes from read_device_settings
 * through read_setting to accepted_value; sending goes from device_setting_lines through
 * setting_line to setting_text. The value array is indexed by each setting's id, while the lines
 * follow the order of DEVICE_SETTINGS. DeviceSettingsPush puts the lines into the command queue
 * and remembers the number of the last one.
 */
#include "config_mgr/device_settings.h"

#include <algorithm>
#include <cctype>

#include "common/line_printer.h"

namespace pelorin {
namespace {

// Lower-case digits fail here, so accepted_value takes the text through config_upper_text first:
// "#FFA07A" passes, "#ffa07a" does not.
bool is_colour(const std::string& text) {
  return text.size() == 7 && text[0] == '#' &&
         std::all_of(text.begin() + 1, text.end(), [](unsigned char c) {
           return std::isdigit(c) != 0 || (c >= 'A' && c <= 'F');
         });
}

// The stored value as the log shows it: one line of JSON, cut short.
std::string shown(const Config& value) {
  constexpr std::size_t SHOWN_MAX_CHARS = 60;
  // The ASCII-only output lets the cut below fall at any byte without splitting a character, and
  // the replace handler keeps invalid UTF-8 from throwing.
  std::string text = value.dump(-1, ' ', true, Config::error_handler_t::replace);
  if (text.size() > SHOWN_MAX_CHARS) {
    text = text.substr(0, SHOWN_MAX_CHARS) + "...";
  }
  return text;
}

// Flags need no wording of their own, because accepted_value refuses no value for them.
std::string wanted(const SettingDescriptor& setting) {
  if (setting.kind == SettingKind::colour) {
    return "not a colour of \"#\" and six hexadecimal digits";
  }
  return "not a whole number from " + std::to_string(setting.minimum) + " to " +
         std::to_string(setting.maximum);
}

}  // namespace

SettingValue default_value(const SettingDescriptor& setting) {
  switch (setting.kind) {
    case SettingKind::whole_number:
      return setting.default_number;
    case SettingKind::colour:
      return std::string(setting.default_colour);
    case SettingKind::flag:
      break;
  }
  return setting.default_flag;
}

std::optional<SettingValue> accepted_value(const SettingDescriptor& setting, const Config& value) {
  switch (setting.kind) {
    case SettingKind::whole_number: {
      // The range is tested before the cast to int, so a stored 4294967297 is refused instead of
      // wrapping round to 1.
      const std::optional<long long> number = config_integer(value);
      if (number && *number >= setting.minimum && *number <= setting.maximum) {
        return static_cast<int>(*number);
      }
      return std::nullopt;
    }
    case SettingKind::colour: {
      std::string colour = config_upper_text(value, "");
      if (is_colour(colour)) {
        return colour;
      }
      return std::nullopt;
    }
    case SettingKind::flag:
      break;
  }
  return config_truth(value);
}

SettingValue read_setting(const SharedConfig& config, const SettingDescriptor& setting) {
  const std::optional<Config> value = config.get(std::string(setting.key));
  if (!value) {
    return default_value(setting);
  }
  if (std::optional<SettingValue> accepted = accepted_value(setting, *value)) {
    return *std::move(accepted);
  }
  SettingValue fallback = default_value(setting);
  print_line("Ignoring the stored " + std::string(setting.key) + " " + shown(*value) + ": " +
             wanted(setting) + "; using " + setting_text(fallback));
  return fallback;
}

std::string setting_text(const SettingValue& value) {
  if (const int* number = std::get_if<int>(&value)) {
    return std::to_string(*number);
  }
  if (const bool* flag = std::get_if<bool>(&value)) {
    return *flag ? "1" : "0";
  }
  return std::get<std::string>(value);
}

std::string setting_line(const SettingDescriptor& setting, const SettingValue& value) {
  return std::string(setting.command) + setting_text(value);
}

Config setting_config(const SettingValue& value) {
  // Each alternative keeps its own JSON type: a flag is saved as true or false, not as the 1 or 0
  // that setting_text gives the board.
  return std::visit([](const auto& v) { return Config(v); }, value);
}

DeviceSettingValues read_device_settings(const SharedConfig& config) {
  DeviceSettingValues values;
  for (const SettingDescriptor& setting : DEVICE_SETTINGS) {
    values[static_cast<std::size_t>(setting.id)] = read_setting(config, setting);
  }
  return values;
}

std::vector<std::string> device_setting_lines(const DeviceSettingValues& values) {
  std::vector<std::string> lines;
  lines.reserve(DEVICE_SETTING_COUNT);
  for (const SettingDescriptor& setting : DEVICE_SETTINGS) {
    lines.push_back(setting_line(setting, values[static_cast<std::size_t>(setting.id)]));
  }
  return lines;
}

std::string device_settings_summary(const DeviceSettingValues& values) {
  std::string summary;
  for (const std::string& line : device_setting_lines(values)) {
    summary += (summary.empty() ? "" : ", ") + line;
  }
  return summary;
}

DeviceSettingsPush::DeviceSettingsPush(std::shared_ptr<CommandQueue> queue, Current current)
    : _queue(std::move(queue)), _current(std::move(current)) {}

// If the previous set ended at number 6, a push while taken() is 5 adds nothing, and one at 6
// queues a new set. The lock spans the test and the puts, so two threads cannot both queue a set.
// _current runs under that lock and must not call push or push_now, since std::mutex is not
// recursive.
bool DeviceSettingsPush::push() {
  std::lock_guard lock(_mutex);
  if (_last_line != 0 && _queue->taken() < _last_line) {
    return false;
  }
  for (const std::string& line : device_setting_lines(_current())) {
    _last_line = _queue->put(line);
  }
  return true;
}

// Records the last number as well, so a later push() waits for this set too.
void DeviceSettingsPush::push_now() {
  std::lock_guard lock(_mutex);
  for (const std::string& line : device_setting_lines(_current())) {
    _last_line = _queue->put(line);
  }
}

}  // namespace pelorin
