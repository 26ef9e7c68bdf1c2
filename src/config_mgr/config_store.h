#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pelorin {

// The settings map: text keys to JSON values, in insertion order (the order of the file).
using Config = nlohmann::ordered_json;

// The user data directory cannot be found or created.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The 13 settings every loaded map starts with, in their order.
const Config& default_config();
inline const Config& DEFAULT_CONFIG = default_config();

// The folder of the settings: "Pelorin" under APPDATA when it is set. Otherwise, on Windows,
// "Pelorin" under the home folder; on Linux "~/Pelorin" where an earlier version left its
// config.json there, else "pelorin" under $XDG_CONFIG_HOME (~/.config). Created, with its
// parents, when missing, for the user only (an existing folder is left as it is); a failure
// throws ConfigError.
std::string get_user_data_dir();
// The folder of the log: on Linux, where the settings are in the XDG folder, "pelorin" under
// $XDG_STATE_HOME (~/.local/state); everywhere else the settings folder. Created as above.
std::string get_log_dir();
// get_user_data_dir() joined with "config.json".
std::string get_config_path();

// A settings file larger than this is refused like a broken one.
inline constexpr std::size_t MAX_CONFIG_FILE_BYTES = 1048576;

// The defaults with the file's members laid over them. A missing, unreadable or broken file,
// one over MAX_CONFIG_FILE_BYTES or a top level other than an object give the defaults alone;
// a UTF-8 byte-order mark before the text is skipped; one line says why such a file is not used
// (unless report_problem is false). Throws only when the user data directory cannot be created.
Config load_config(bool report_problem = true);
// Writes the whole map, for the user only, through a temporary file renamed over config.json
// (over the file it links to, when it is a symbolic link), so a failed save leaves the previous
// file intact. A config.json that the loader could not use
// is first moved to config.json.broken (replacing an older one), with one line saying so. On
// failure prints "Failed to save config: {exc}" and returns false.
bool save_config(const Config& cfg);

// A settings text read: the defaults with its members laid over them, or the defaults alone and
// why the text cannot be used.
struct ParsedConfig {
  Config config;
  std::string problem;  // empty when the text was used
};
// The parsing half of load_config, linear in the text.
ParsedConfig parse_config_text(std::string_view text);
Config config_from_text(std::string_view text);
// The file form: two-space indent, ASCII with \u escapes, CR LF, no final line end.
std::string config_to_text(const Config& cfg);

// Truth value: false, null, 0, "", [] and {} are false, everything else true ("false" too).
bool config_truth(const Config& value);
// Integer conversion: numbers cut toward zero, whole decimal texts (blanks around allowed),
// true 1 and false 0; absent for anything else or out of range.
std::optional<long long> config_integer(const Config& value);
long long config_int(const Config& value, long long fallback);
// A text value; absent for any other kind.
std::optional<std::string> config_text(const Config& value);
// A text value upper-cased (ASCII letters); the fallback for any other kind.
std::string config_upper_text(const Config& value, std::string_view fallback);

}  // namespace pelorin
