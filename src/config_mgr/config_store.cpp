#include "config_mgr/config_store.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/json_text.h"
#include "common/line_printer.h"
#include "common/number_text.h"
#include "common/text.h"
#include "platform/private_file.h"
#include "platform/user_folders.h"
#include "version.h"

namespace pelorin {
namespace {

namespace fs = std::filesystem;

constexpr const char* DATA_DIR_NAME = "Pelorin";
// The folder name under the XDG base folders: lower case, as desktop programs name theirs.
constexpr const char* XDG_DIR_NAME = "pelorin";
constexpr const char* CONFIG_FILE_NAME = "config.json";
constexpr const char* BROKEN_SUFFIX = ".broken";
// Editors on Windows like to add one; the text after it is taken as it is.
constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
// Deeper files are refused like broken ones: writing them back would recurse that deep.
constexpr std::size_t MAX_NESTING_DEPTH = 200;

using Members = Config::object_t::Container;

Members& members_of(Config& object) {
  return static_cast<Members&>(object.get_ref<Config::object_t&>());
}

// Builds the value of a settings text in one pass. Objects keep the order of their keys; a
// repeated key keeps its first place and takes its last value. The library's own ordered
// builder looks every key up along the whole object, which is quadratic in its size.
// The implicit constructor reaches a throw in nlohmann's null value that a null never takes.
// NOLINTNEXTLINE(bugprone-exception-escape)
class OrderedBuilder final : public nlohmann::json_sax<Config> {
 public:
  bool null() override { return put(Config(nullptr)); }
  bool boolean(bool value) override { return put(Config(value)); }
  bool number_integer(number_integer_t value) override { return put(Config(value)); }
  bool number_unsigned(number_unsigned_t value) override { return put(Config(value)); }
  bool number_float(number_float_t value, const string_t&) override { return put(Config(value)); }
  bool string(string_t& value) override { return put(Config(std::move(value))); }
  bool binary(binary_t& value) override { return put(Config::binary(std::move(value))); }
  bool start_object(std::size_t) override { return open(Config::object()); }
  bool key(string_t& value) override {
    _frames.back().key = std::move(value);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Config::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& exc) override {
    _problem = readable_json_error(exc);
    return false;
  }

  Config& result() { return _result; }
  const std::string& problem() const { return _problem; }

 private:
  struct Frame {
    Config value;
    std::string key;
    std::unordered_map<std::string, std::size_t> places;  // key to index, for objects
  };

  bool open(Config container) {
    if (_frames.size() >= MAX_NESTING_DEPTH) {
      _problem = "nested too deeply";
      return false;
    }
    _frames.push_back(Frame{std::move(container), {}, {}});
    return true;
  }

  bool close() {
    Config done = std::move(_frames.back().value);
    _frames.pop_back();
    return put(std::move(done));
  }

  bool put(Config value) {
    if (_frames.empty()) {
      _result = std::move(value);
      return true;
    }
    Frame& frame = _frames.back();
    if (frame.value.is_array()) {
      frame.value.get_ref<Config::array_t&>().push_back(std::move(value));
      return true;
    }
    Members& members = members_of(frame.value);
    const auto [place, added] = frame.places.try_emplace(frame.key, members.size());
    if (added) {
      members.emplace_back(std::move(frame.key), std::move(value));
    } else {
      members[place->second].second = std::move(value);
    }
    return true;
  }

  std::vector<Frame> _frames;
  Config _result;
  std::string _problem;
};

// The file at the path as a settings map; absent when there is no file. The problem is set for
// a file that is there but cannot be used.
std::optional<ParsedConfig> read_settings_file(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (!fs::exists(status)) {
    return std::nullopt;
  }
  ParsedConfig broken{default_config(), {}};
  if (fs::is_directory(status)) {
    broken.problem = "it is a folder";
    return broken;
  }
  const std::uintmax_t size = fs::file_size(path, ec);
  if (!ec && size > MAX_CONFIG_FILE_BYTES) {
    broken.problem = "it is larger than " + std::to_string(MAX_CONFIG_FILE_BYTES) + " bytes";
    return broken;
  }
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int error = errno;
    broken.problem = "it cannot be opened: " +
                     (error != 0 ? std::generic_category().message(error) : "unknown reason");
    return broken;
  }
  // Read to its end, but never much past the limit: a file that grew after the size check is
  // refused too.
  std::string text;
  std::array<char, 65536> chunk{};
  while (in && text.size() <= MAX_CONFIG_FILE_BYTES) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    text.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) {
    broken.problem = "it cannot be read";
    return broken;
  }
  return parse_config_text(text);
}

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

// A name in the folder that no other save uses at the same moment.
fs::path temporary_path(const fs::path& target) {
  const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  const auto thread = std::hash<std::thread::id>{}(std::this_thread::get_id());
  fs::path temp = target;
  temp += "." + std::to_string(thread % 1000000) + "-" + std::to_string(ticks) + ".tmp";
  return temp;
}

// Where a chain of symbolic links ends (the path itself when it is none), dangling or not.
fs::path link_target(const fs::path& path) {
  constexpr int MAX_LINK_HOPS = 40;
  fs::path target = path;
  for (int hop = 0; hop < MAX_LINK_HOPS; ++hop) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(target, ec))) {
      return target;
    }
    const fs::path next = fs::read_symlink(target, ec);
    if (ec) {
      return target;
    }
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  throw std::runtime_error("too many symbolic links at '" + path.string() + "'");
}

// A settings file that the loader could not use is the user's work, never overwritten: it is
// moved aside before the first save replaces it (an older one moved aside goes).
void keep_unreadable_file(const fs::path& path) {
  const std::optional<ParsedConfig> current = read_settings_file(path);
  if (!current || current->problem.empty() || fs::is_directory(path)) {
    return;
  }
  fs::path broken = path;
  broken += BROKEN_SUFFIX;
  std::error_code ec;
  fs::remove(broken, ec);
  fs::rename(path, broken, ec);
  if (ec) {
    throw std::runtime_error("cannot move the unreadable '" + path.string() + "' aside to '" +
                             broken.string() + "': " + ec.message());
  }
  print_line("Settings file '" + path.string() + "' could not be read (" + current->problem +
             "); kept it as '" + broken.string() + "' and saved the settings in use");
}

}  // namespace

const Config& default_config() {
  static const Config DEFAULTS = build_defaults();
  return DEFAULTS;
}

namespace {

fs::path created(const fs::path& dir) {
  try {
    platform::create_private_directories(dir);
  } catch (const std::exception& exc) {
    throw ConfigError(exc.what());
  }
  return dir;
}

// Where this system keeps the settings and the log, before creation.
const platform::AppFolderNames FOLDER_NAMES{DATA_DIR_NAME, XDG_DIR_NAME, CONFIG_FILE_NAME};

fs::path folder_or_error(fs::path (*choose)(const platform::AppFolderNames&)) {
  try {
    return choose(FOLDER_NAMES);
  } catch (const std::runtime_error& exc) {
    throw ConfigError(exc.what());
  }
}

}  // namespace

std::string get_user_data_dir() {
  return created(folder_or_error(platform::settings_folder)).string();
}

std::string get_log_dir() {
  return created(folder_or_error(platform::log_folder)).string();
}

std::string get_config_path() {
  return (fs::path(get_user_data_dir()) / CONFIG_FILE_NAME).string();
}

ParsedConfig parse_config_text(std::string_view text) {
  ParsedConfig parsed{default_config(), {}};
  if (text.size() > MAX_CONFIG_FILE_BYTES) {
    parsed.problem = "it is larger than " + std::to_string(MAX_CONFIG_FILE_BYTES) + " bytes";
    return parsed;
  }
  if (text.substr(0, UTF8_BOM.size()) == UTF8_BOM) {
    text.remove_prefix(UTF8_BOM.size());
  }
  OrderedBuilder builder;
  bool complete = false;
  try {
    complete = Config::sax_parse(text, &builder);
  } catch (const std::exception& exc) {
    parsed.problem = readable_json_error(exc);
    return parsed;
  }
  if (!complete) {
    parsed.problem = builder.problem().empty() ? "it is not JSON" : builder.problem();
    return parsed;
  }
  Config& file = builder.result();
  if (!file.is_object()) {
    parsed.problem = "it holds no JSON object";
    return parsed;
  }
  Members& merged = members_of(parsed.config);
  const std::size_t default_count = merged.size();
  for (auto& [key, value] : members_of(file)) {
    const auto known =
        std::find_if(merged.begin(), merged.begin() + static_cast<long>(default_count),
                     [&key = key](const auto& entry) { return entry.first == key; });
    if (known != merged.begin() + static_cast<long>(default_count)) {
      known->second = std::move(value);
    } else {
      merged.emplace_back(key, std::move(value));
    }
  }
  return parsed;
}

Config config_from_text(std::string_view text) {
  return parse_config_text(text).config;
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

Config load_config(bool report_problem) {
  const std::string path = get_config_path();
  std::optional<ParsedConfig> parsed = read_settings_file(path);
  if (!parsed) {
    return default_config();
  }
  if (report_problem && !parsed->problem.empty()) {
    // Said at once: a program that never saves would otherwise run on the defaults unnoticed.
    print_line("Settings file '" + path + "' could not be read (" + parsed->problem +
               "); the defaults are in use.");
  }
  return std::move(parsed->config);
}

bool save_config(const Config& cfg) {
  fs::path temp;
  try {
    // A config.json that is a link (to a dotfiles folder, say) stays one: its target is written.
    const fs::path path = link_target(get_config_path());
    const std::string text = config_to_text(cfg);
    temp = temporary_path(path);
    platform::write_new_private_file(temp, text);
    keep_unreadable_file(path);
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
      return parse_int<long long>(value.get_ref<const std::string&>());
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
  return to_upper_ascii(value.get_ref<const std::string&>());
}

}  // namespace pelorin
