#include "config_mgr/config_store.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <system_error>
#include <thread>

#include "common/line_printer.h"
#include "common/text.h"
#include "version.h"

namespace pelorin {
namespace {

namespace fs = std::filesystem;

constexpr const char* DATA_DIR_NAME = "Pelorin";
constexpr const char* CONFIG_FILE_NAME = "config.json";
constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
// Deeper files are refused like broken ones: writing them back would recurse that deep.
constexpr std::size_t MAX_NESTING_DEPTH = 200;

class TooDeep : public std::runtime_error {
 public:
  TooDeep() : std::runtime_error("settings nested too deeply") {}
};

Config build_defaults() {
  Config cfg = Config::object();
  cfg["port"] = "AUTO";
  cfg["baud_rate"] = 460800;
  cfg["autostart"] = true;
  cfg["verbose"] = false;
  cfg["estimate_temps"] = false;
  cfg["last_client_version"] = FIRMWARE_VERSION;
  cfg["demo_interval"] = 5000;
  cfg["demo_active"] = false;
  cfg["brightness"] = 100;
  cfg["bg_color"] = "#000000";
  cfg["led_color"] = "#FFFFFF";
  cfg["save_logs"] = true;
  cfg["rotate_180"] = false;
  return cfg;
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

fs::path home_directory() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    std::string value = environment(name);
    if (!value.empty()) {
      return fs::path(value);
    }
  }
  throw ConfigError("Cannot find the home directory: HOME is not set");
}

std::string_view trim(std::string_view text) {
  return trim_ascii(text);
}

std::optional<long long> parse_whole_number(std::string_view text) {
  text = trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '+' || text.front() == '-') {
    return std::nullopt;
  }
  unsigned long long magnitude = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  constexpr auto LIMIT = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  if (negative) {
    if (magnitude > LIMIT + 1) {
      return std::nullopt;
    }
    return magnitude == LIMIT + 1 ? std::numeric_limits<long long>::min()
                                  : -static_cast<long long>(magnitude);
  }
  if (magnitude > LIMIT) {
    return std::nullopt;
  }
  return static_cast<long long>(magnitude);
}

// A name in the folder that no other save uses at the same moment.
fs::path temporary_path(const fs::path& target) {
  const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  const auto thread = std::hash<std::thread::id>{}(std::this_thread::get_id());
  fs::path temp = target;
  temp += "." + std::to_string(thread % 1000000) + "-" + std::to_string(ticks) + ".tmp";
  return temp;
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    const int error = errno;
    throw std::runtime_error("cannot open '" + path.string() +
                             "' for writing: " + std::generic_category().message(error));
  }
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) {
    throw std::runtime_error("cannot write '" + path.string() + "'");
  }
}

}  // namespace

const Config& default_config() {
  static const Config defaults = build_defaults();
  return defaults;
}

std::string get_user_data_dir() {
  std::string appdata = environment("APPDATA");
  const fs::path base = appdata.empty() ? home_directory() : fs::path(appdata);
  const fs::path dir = base / DATA_DIR_NAME;
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) {
    throw ConfigError("Cannot create the folder '" + dir.string() + "': " + error.message());
  }
  return dir.string();
}

std::string get_config_path() {
  return (fs::path(get_user_data_dir()) / CONFIG_FILE_NAME).string();
}

Config config_from_text(std::string_view text) {
  Config cfg = default_config();
  if (text.substr(0, UTF8_BOM.size()) == UTF8_BOM) {
    return cfg;
  }
  Config parsed;
  try {
    parsed = Config::parse(text, [](int depth, Config::parse_event_t, Config&) {
      if (depth >= static_cast<int>(MAX_NESTING_DEPTH)) {
        throw TooDeep();
      }
      return true;
    });
  } catch (const std::exception&) {
    return cfg;
  }
  if (!parsed.is_object()) {
    return cfg;
  }
  for (auto& [key, value] : parsed.items()) {
    cfg[key] = std::move(value);
  }
  return cfg;
}

std::string config_to_text(const Config& cfg) {
  const std::string plain = cfg.dump(2, ' ', true, Config::error_handler_t::replace);
  std::string text;
  text.reserve(plain.size() + plain.size() / 16);
  for (char c : plain) {
    if (c == '\n') {
      text += "\r\n";
    } else {
      text += c;
    }
  }
  return text;
}

Config load_config() {
  const fs::path path = get_config_path();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return default_config();
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    return default_config();
  }
  return config_from_text(text);
}

bool save_config(const Config& cfg) {
  fs::path temp;
  try {
    const fs::path path = get_config_path();
    const std::string text = config_to_text(cfg);
    temp = temporary_path(path);
    write_file(temp, text);
    fs::rename(temp, path);
    return true;
  } catch (const std::exception& exc) {
    if (!temp.empty()) {
      std::error_code ignored;
      fs::remove(temp, ignored);
    }
    print_line(std::string("Failed to save config: ") + exc.what());
    return false;
  }
}

bool config_truth(const Config& value) {
  switch (value.type()) {
    case Config::value_t::boolean:
      return value.get<bool>();
    case Config::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Config::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Config::value_t::number_float:
      return value.get<double>() != 0.0;
    case Config::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Config::value_t::array:
    case Config::value_t::object:
      return !value.empty();
    default:
      return false;
  }
}

std::optional<long long> config_integer(const Config& value) {
  switch (value.type()) {
    case Config::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case Config::value_t::number_integer:
      return value.get<std::int64_t>();
    case Config::value_t::number_unsigned: {
      const auto number = value.get<std::uint64_t>();
      if (number > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) {
        return std::nullopt;
      }
      return static_cast<long long>(number);
    }
    case Config::value_t::number_float: {
      const double number = std::trunc(value.get<double>());
      // 2^63 is the first double past the range of long long.
      if (!std::isfinite(number) || number >= 9223372036854775808.0 ||
          number < -9223372036854775808.0) {
        return std::nullopt;
      }
      return static_cast<long long>(number);
    }
    case Config::value_t::string:
      return parse_whole_number(value.get_ref<const std::string&>());
    default:
      return std::nullopt;
  }
}

long long config_int(const Config& value, long long fallback) {
  return config_integer(value).value_or(fallback);
}

std::optional<std::string> config_text(const Config& value) {
  if (!value.is_string()) {
    return std::nullopt;
  }
  return value.get<std::string>();
}

std::string config_upper_text(const Config& value, std::string_view fallback) {
  if (!value.is_string()) {
    return std::string(fallback);
  }
  std::string text = value.get<std::string>();
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return text;
}

}  // namespace pelorin
