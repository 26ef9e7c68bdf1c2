/*
 * Checks how config.json is found, read, converted and written. Reading lays the file's members
 * over the defaults and falls back to the defaults alone when the text is broken; saving writes
 * the whole config in a fixed form and first keeps an unreadable file under a second name. The
 * file tests point APPDATA at a temporary folder through DataDir, put a file there, then call
 * load_config and save_config and compare bytes, messages and folder entries. The last tests cover
 * the choice of folders and the conversion of single values.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "config_mgr/config_store.h"
#include "support/line_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace pelorin {
namespace {

namespace fs = std::filesystem;

// The order counts, since the tests compare whole key lists. A new default needs a place here and
// in DEFAULT_FILE, and it shifts the counts and indexes of 13 used further down.
const char* const DEFAULT_KEYS[] = {
    "port",          "baud_rate",      "autostart",
    "verbose",       "estimate_temps", "last_client_version",
    "demo_interval", "demo_active",    "brightness",
    "bg_color",      "led_color",      "save_logs",
    "rotate_180",
};

// The exact bytes of saved defaults: CRLF line ends, two spaces of indent and no line end after
// the last brace.
constexpr const char* DEFAULT_FILE =
    "{\r\n  \"port\": \"AUTO\",\r\n  \"baud_rate\": 460800,\r\n  \"autostart\": true,\r\n"
    "  \"verbose\": false,\r\n  \"estimate_temps\": false,\r\n  \"last_client_version\": "
    "\"0.1.1\",\r\n  \"demo_interval\": 5000,\r\n  \"demo_active\": false,\r\n  \"brightness\": "
    "100,\r\n  \"bg_color\": \"#000000\",\r\n  \"led_color\": \"#FFFFFF\",\r\n  \"save_logs\": "
    "true,\r\n  \"rotate_180\": false\r\n}";

// Gives the keys in the config's own order, which is the order of the saved file. It works on
// nested objects as well.
std::vector<std::string> keys_of(const Config& cfg) {
  std::vector<std::string> keys;
  for (const auto& item : cfg.items()) {
    keys.push_back(item.key());
  }
  return keys;
}

std::vector<std::string> default_keys() {
  return std::vector<std::string>(std::begin(DEFAULT_KEYS), std::end(DEFAULT_KEYS));
}

// A private user data directory for the test.
class DataDir {
 public:
  // _root must stay declared before _appdata: its path is needed to set the variable, and members
  // are destroyed in reverse, so the variable's guard goes before the folder. The Pelorin folder
  // itself isn't made here, which lets tests see who creates it.
  DataDir() : _appdata("APPDATA", _root.path().string()) {}
  fs::path dir() const { return _root.path() / "Pelorin"; }
  fs::path file() const { return dir() / "config.json"; }
  void write(const std::string& text) const {
    fs::create_directories(dir());
    // Binary mode keeps the bytes as given; text mode on Windows would turn each \n into \r\n.
    std::ofstream(file(), std::ios::binary) << text;
  }
  std::string read() const { return test::read_file(file().string()); }

 private:
  test::TempDir _root;
  test::ScopedEnv _appdata;
};

TEST(ConfigDefaults, ThirteenKeysInOrder) {
  EXPECT_EQ(keys_of(DEFAULT_CONFIG), default_keys());
  EXPECT_EQ(DEFAULT_CONFIG["port"], "AUTO");
  EXPECT_EQ(DEFAULT_CONFIG["baud_rate"], 460800);
  EXPECT_EQ(DEFAULT_CONFIG["last_client_version"], "0.1.1");
  EXPECT_EQ(config_to_text(DEFAULT_CONFIG), DEFAULT_FILE);
}

TEST(ConfigText, BrokenOrForeignTextsGiveTheDefaults) {
  // Besides cut and trailing text, these are a byte-order mark with nothing after it, an
  // incomplete mark, valid JSON that isn't an object, invalid UTF-8 and nesting 5000 levels deep.
  const std::string cases[] = {
      "",
      "{\"brightness\": 40",
      "\xEF\xBB\xBF",
      "\xEF\xBB{\"brightness\": 40}",
      "[1, 2, 3]",
      "42",
      "\"brightness\"",
      "null",
      "{\"brightness\": \"\xff\xfe\"}",
      "{\"brightness\": 40} trailing",
      std::string(5000, '[') + std::string(5000, ']'),
  };
  for (const std::string& text : cases) {
    // Only the first 40 bytes go into the message, as the last case is 10000 characters long.
    EXPECT_EQ(config_from_text(text), DEFAULT_CONFIG) << text.substr(0, 40);
  }
}

TEST(ConfigText, ByteOrderMarkIsSkipped) {
  const Config cfg = config_from_text("\xEF\xBB\xBF{\"brightness\": 40}");
  EXPECT_EQ(cfg["brightness"], 40);
  EXPECT_EQ(keys_of(cfg), default_keys());
}

// Files of tens of thousands of values used to take minutes.
TEST(ConfigText, LargeFilesParseInOnePass) {
  std::string empties = "{\"brightness\": 40, \"x\": [";
  for (int i = 0; i < 25000; ++i) {
    empties += i == 0 ? "{}" : ",{}";
  }
  empties += "]}";
  ParsedConfig parsed = parse_config_text(empties);
  EXPECT_EQ(parsed.problem, "");
  EXPECT_EQ(parsed.config["brightness"], 40);
  EXPECT_EQ(parsed.config["x"].size(), 25000U);

  std::string keys = "{";
  for (int i = 0; i < 50000; ++i) {
    keys += (i == 0 ? "\"k" : ",\"k") + std::to_string(i) + "\":" + std::to_string(i);
  }
  // k7 comes a second time and port is a default key, so neither adds a member: the size is 13 +
  // 50000. k7 takes the new value but stays at index 13 + 7 = 20.
  keys += ",\"k7\":\"last\",\"port\":\"COM3\"}";
  parsed = parse_config_text(keys);
  EXPECT_EQ(parsed.problem, "");
  ASSERT_EQ(parsed.config.size(), 13U + 50000U);
  const std::vector<std::string> order = keys_of(parsed.config);
  EXPECT_EQ(order[13], "k0");
  EXPECT_EQ(order[20], "k7");
  EXPECT_EQ(order.back(), "k49999");
  EXPECT_EQ(parsed.config["k7"], "last");
  EXPECT_EQ(parsed.config["port"], "COM3");
}

TEST(ConfigText, MoreThanOneMegabyteIsBroken) {
  const std::string head = "{\"brightness\": 40}";
  // Spaces after the object are valid JSON, so the padding changes only the size. The head has 18
  // bytes and the padding brings the text to exactly the limit, which is still accepted; one more
  // space is too many.
  const std::string fits = head + std::string(MAX_CONFIG_FILE_BYTES - head.size(), ' ');
  EXPECT_EQ(parse_config_text(fits).config["brightness"], 40);
  const ParsedConfig over = parse_config_text(fits + " ");
  EXPECT_EQ(over.config, DEFAULT_CONFIG);
  EXPECT_EQ(over.problem, "it is larger than 1048576 bytes");
}

TEST(ConfigText, FileMembersLayOverTheDefaultsInPlace) {
  const Config cfg = config_from_text(
      R"({"zeta": [1, {"a": null}], "brightness": 40, "weather_city": "Berlin", "port": null,)"
      R"( "alpha": {"b": 1, "a": 2}})");
  // Keys without a default follow the 13 defaults in file order, not sorted. A null in the file
  // counts as a value and replaces the default port.
  std::vector<std::string> expected = default_keys();
  expected.insert(expected.end(), {"zeta", "weather_city", "alpha"});
  EXPECT_EQ(keys_of(cfg), expected);
  EXPECT_EQ(cfg["brightness"], 40);
  EXPECT_TRUE(cfg["port"].is_null());
  EXPECT_EQ(keys_of(cfg["alpha"]), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(cfg["zeta"], Config::parse(R"([1, {"a": null}])"));
}

TEST(ConfigText, RepeatedKeyKeepsItsFirstPlaceAndLastValue) {
  const Config cfg = config_from_text(R"({"x": 1, "brightness": 10, "y": 2, "x": 3})");
  EXPECT_EQ(cfg["x"], 3);
  const std::vector<std::string> keys = keys_of(cfg);
  // brightness has its place among the defaults, so x is the first key after them, at index 13,
  // and keeps that place when it is repeated after y.
  EXPECT_EQ(keys[13], "x");
  EXPECT_EQ(keys[14], "y");
}

TEST(ConfigText, FileFormIsAsciiWithEscapesAndShortestFloats) {
  Config cfg = Config::object();
  // Everything outside ASCII is written as an escape. U+1D11E doesn't fit in four hex digits and
  // becomes the surrogate pair d834 dd1e, and 0x7F is escaped although it is ASCII.
  cfg["city"] = "Krak\xC3\xB3w \xF0\x9D\x84\x9E \x7F\"\\\t";
  cfg["lat"] = 50.06143;
  // Written as 50.0, not 50, so that it reads back as a floating-point number.
  cfg["lon"] = 50.0;
  cfg["tiny"] = 5e-05;
  cfg["neg"] = -0.5;
  cfg["nested"] = Config::parse(R"({"list": [1, []], "empty": {}})");
  const std::string text = config_to_text(cfg);
  EXPECT_EQ(text,
            "{\r\n  \"city\": \"Krak\\u00f3w \\ud834\\udd1e \\u007f\\\"\\\\\\t\",\r\n"
            "  \"lat\": 50.06143,\r\n  \"lon\": 50.0,\r\n  \"tiny\": 5e-05,\r\n  \"neg\": -0.5,\r\n"
            "  \"nested\": {\r\n    \"list\": [\r\n      1,\r\n      []\r\n    ],\r\n"
            "    \"empty\": {}\r\n  }\r\n}");
  for (const char c : text) {
    EXPECT_LT(static_cast<unsigned char>(c), 0x80);
  }
  // and it reads back unchanged
  Config expected = DEFAULT_CONFIG;
  // Reading adds the defaults, so the text comes back as the defaults with these members laid over
  // them, not as cfg alone.
  for (const auto& item : cfg.items()) {
    expected[item.key()] = item.value();
  }
  EXPECT_EQ(config_from_text(text), expected);
}

TEST(ConfigFile, MissingFileGivesDefaultsAndCreatesNothing) {
  DataDir data;
  EXPECT_EQ(load_config(), DEFAULT_CONFIG);
  // Loading creates the folder but leaves the file to the first save.
  EXPECT_TRUE(fs::is_directory(data.dir()));
  EXPECT_FALSE(fs::exists(data.file()));
}

TEST(ConfigFile, OneKeyFileSavesAllThirteenInOrder) {
  DataDir data;
  data.write("{\"brightness\": 40}");
  Config cfg = load_config();
  EXPECT_EQ(cfg["brightness"], 40);
  ASSERT_TRUE(save_config(cfg));
  std::string expected = DEFAULT_FILE;
  // 17 is the length of "brightness": 100 with its quotes, so only that value changes and the rest
  // must match byte for byte.
  expected.replace(expected.find("\"brightness\": 100"), 17, "\"brightness\": 40");
  EXPECT_EQ(data.read(), expected);
}

// Broken files of the kinds users make, each refused with the defaults and kept at the save.
const std::pair<const char*, std::string> BROKEN_FILES[] = {
    {"truncated", "{\"brightness\": 40, \"bg_col"},
    {"garbage", "brightness = 40\n"},
    {"trailing comma", "{\"brightness\": 40,}"},
    {"array", "[{\"brightness\": 40}]"},
    {"empty", ""},
    {"not UTF-8", "{\"weather_city\": \"Krak\xF3w\"}"},
    {"too deep", "{\"a\": " + std::string(300, '[') + std::string(300, ']') + "}"},
    {"over 1 MB", "{\"history\": \"" + std::string(MAX_CONFIG_FILE_BYTES, 'x') + "\"}"},
};

// Follows one broken file through a load and two saves. The load reports it and leaves it alone,
// the first save keeps its bytes as .broken before writing the new file, and the second save finds
// a readable file and has nothing to keep.
TEST(ConfigFile, UnreadableFileIsKeptAsBrokenAtTheFirstSave) {
  for (const auto& [name, text] : BROKEN_FILES) {
    SCOPED_TRACE(name);
    DataDir data;
    const fs::path broken = data.file().string() + ".broken";
    data.write(text);
    test::LineCapture lines;
    Config cfg = load_config();
    EXPECT_EQ(cfg, DEFAULT_CONFIG);
    EXPECT_EQ(data.read(), text);  // loading changes nothing
    const std::string start = "Settings file '" + data.file().string() + "' could not be read (";
    // Said at the load: a program that never saves would run on the defaults unnoticed.
    ASSERT_EQ(lines.lines().size(), 1U);
    // rfind from position 0 can match only at the start, so a result of 0 means the line begins
    // with this text.
    EXPECT_EQ(lines.lines()[0].rfind(start, 0), 0U) << lines.lines()[0];
    // The same for the end: the closing words must be found exactly their own length before the
    // end of the line.
    EXPECT_EQ(lines.lines()[0].find("); the defaults are in use."),
              lines.lines()[0].size() - std::string("); the defaults are in use.").size());
    cfg["last_client_version"] = "0.1.7";  // the board's VER line at the next connect
    ASSERT_TRUE(save_config(cfg));
    EXPECT_EQ(test::read_file(broken.string()), text);
    EXPECT_EQ(load_config()["last_client_version"], "0.1.7");
    const auto said = lines.lines();
    ASSERT_EQ(said.size(), 2U);
    EXPECT_EQ(said[1].rfind(start, 0), 0U) << said[1];
    EXPECT_NE(said[1].find("kept it as '" + broken.string() + "'"), std::string::npos) << said[1];
    ASSERT_TRUE(save_config(cfg));  // a readable file is replaced as always
    // The kept copy still holds the user's text; a second save that moved the file again would
    // have replaced it with our own output.
    EXPECT_EQ(test::read_file(broken.string()), text);
    EXPECT_EQ(lines.lines().size(), 2U);
  }
}

// A folder in the file's place, or a file the user cannot read: said at the load too.
TEST(ConfigFile, FilesThatCannotBeReadAreNamedAtTheLoad) {
  struct Case {
    const char* name;
    std::function<void(const DataDir&)> make;
    // An empty reason checks only the common start of the message, for cases where the parser
    // words the rest.
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a folder", [](const DataDir& d) { fs::create_directories(d.file()); }, "it is a folder"},
      {"trailing comma", [](const DataDir& d) { d.write("{\"weather_city\": \"Oslo\",}"); }, ""},
      {"no read permission",
       [](const DataDir& d) {
         d.write("{}");
         fs::permissions(d.file(), fs::perms::none);
       },
       "it cannot be opened: Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef _WIN32
    if (c.reason.find("Permission") != std::string::npos) {
      continue;  // no read permission to take away
    }
#else
    if (c.reason.find("Permission") != std::string::npos && ::geteuid() == 0) {
      continue;  // root reads every file
    }
#endif
    DataDir data;
    c.make(data);
    test::LineCapture lines;
    EXPECT_EQ(load_config(), DEFAULT_CONFIG);
    // With false the load gives the same config but says nothing, so the two loads together leave
    // one line.
    EXPECT_TRUE(load_config(false) == DEFAULT_CONFIG);
    ASSERT_EQ(lines.lines().size(), 1U);
    const std::string start = "Settings file '" + data.file().string() + "' could not be read (";
    EXPECT_EQ(lines.lines()[0].rfind(start + c.reason, 0), 0U) << lines.lines()[0];
  }
}

// A config.json that links elsewhere (a dotfiles folder) stays a link; its target is saved.
TEST(ConfigFile, ALinkedFileIsWrittenThroughTheLink) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links need a privilege on Windows";
#endif
  DataDir data;
  // Beside the data folder, under the same temporary root, so the relative link below reaches it.
  const fs::path elsewhere = data.dir().parent_path() / "dotfiles" / "pelorin.json";
  fs::create_directories(elsewhere.parent_path());
  std::ofstream(elsewhere, std::ios::binary) << "{\"brightness\": 40}";
  fs::create_directories(data.dir());
  // A relative target is resolved from the folder that holds the link, not from the current
  // directory.
  fs::create_symlink("../dotfiles/pelorin.json", data.file());
  Config cfg = load_config();
  EXPECT_EQ(cfg["brightness"], 40);
  cfg["brightness"] = 70;
  ASSERT_TRUE(save_config(cfg));
  // Renaming a new file over the link itself would replace it with a plain file and leave the
  // target with the old settings.
  EXPECT_TRUE(fs::is_symlink(data.file()));
  EXPECT_EQ(load_config()["brightness"], 70);
  EXPECT_EQ(test::read_file(elsewhere.string()).find("\"brightness\": 70") != std::string::npos,
            true);
  std::vector<fs::path> entries(fs::directory_iterator(data.dir()), fs::directory_iterator());
  EXPECT_EQ(entries.size(), 1U) << "no temporary file is left beside the link";
}

TEST(ConfigFile, NewestBrokenFileReplacesAnOlderOne) {
  DataDir data;
  const std::string broken = data.file().string() + ".broken";
  data.write("{\"first\":");
  // The load alone moves nothing; it is the save that keeps the broken file and then writes a
  // readable one in its place.
  ASSERT_TRUE(save_config(load_config()));
  data.write("{\"second\":");
  ASSERT_TRUE(save_config(load_config()));
  EXPECT_EQ(test::read_file(broken), "{\"second\":");
  std::vector<fs::path> entries(fs::directory_iterator(data.dir()), fs::directory_iterator());
  EXPECT_EQ(entries.size(), 2U);  // config.json and config.json.broken
}

TEST(ConfigFile, ReadableFilesAreNeverMovedAside) {
  DataDir data;
  data.write("{\"brightness\": 40}");
  ASSERT_TRUE(save_config(load_config()));
  data.write("\xEF\xBB\xBF{\"brightness\": 60}");  // an editor's byte-order mark
  const Config cfg = load_config();
  EXPECT_EQ(cfg["brightness"], 60);
  ASSERT_TRUE(save_config(cfg));
  EXPECT_FALSE(fs::exists(data.file().string() + ".broken"));
  std::string expected = DEFAULT_FILE;
  expected.replace(expected.find("\"brightness\": 100"), 17, "\"brightness\": 60");
  EXPECT_EQ(data.read(), expected);  // written back without the mark
}

TEST(ConfigFile, WrongValueTypesLoadAndConvertToFallbacks) {
  DataDir data;
  data.write(
      "{\"brightness\": \"abc\", \"port\": null, \"demo_interval\": \" 2500 \", "
      "\"save_logs\": \"false\", \"bg_color\": 7}");
  const Config cfg = load_config();
  EXPECT_EQ(config_int(cfg["brightness"], 100), 100);
  EXPECT_EQ(config_text(cfg["port"]).value_or("AUTO"), "AUTO");
  EXPECT_EQ(config_int(cfg["demo_interval"], 5000), 2500);
  // A non-empty string is true whatever it says, so "false" gives true here.
  EXPECT_TRUE(config_truth(cfg["save_logs"]));
  EXPECT_EQ(config_upper_text(cfg["bg_color"], "#000000"), "#000000");
  // Wrong types are kept as they are in the loaded config; the fallbacks come in only when a value
  // is converted.
  EXPECT_EQ(keys_of(cfg), default_keys());
}

TEST(ConfigFile, UnknownAndWeatherKeysSurviveLoadAndSave) {
  DataDir data;
  data.write(
      "{\"custom\": [1, 2], \"weather_city\": \"Krak\\u00f3w, Lesser Poland, Poland\", "
      "\"weather_lat\": 50.06143, \"weather_lon\": 19.93658, \"port\": \"com7\"}");
  const Config first = load_config();
  ASSERT_TRUE(save_config(first));
  const Config second = load_config();
  EXPECT_EQ(second, first);
  EXPECT_EQ(second["weather_city"], "Krak\xC3\xB3w, Lesser Poland, Poland");
  EXPECT_EQ(second["port"], "com7");
  // port is last in the file but has a place among the defaults, so the last key is weather_lon.
  EXPECT_EQ(keys_of(second).back(), "weather_lon");
}

TEST(ConfigFile, SaveRecreatesADeletedDataDirectory) {
  DataDir data;
  ASSERT_TRUE(save_config(DEFAULT_CONFIG));
  fs::remove_all(data.dir());
  ASSERT_TRUE(save_config(DEFAULT_CONFIG));
  EXPECT_EQ(data.read(), DEFAULT_FILE);
}

TEST(ConfigFile, FailedSaveReportsAndLeavesNoTemporaryFile) {
  DataDir data;
  // A folder can't be replaced by a file, so the save has to fail. It is also the one entry
  // expected at the end, which shows that no temporary file stayed behind.
  fs::create_directories(data.file());  // a folder where the file should go
  test::LineCapture lines;
  EXPECT_FALSE(save_config(DEFAULT_CONFIG));
  const auto messages = lines.starting_with("Failed to save config: ");
  ASSERT_EQ(messages.size(), 1U);
  EXPECT_GT(messages[0].size(), std::string("Failed to save config: ").size());
  std::vector<fs::path> entries(fs::directory_iterator(data.dir()), fs::directory_iterator());
  EXPECT_EQ(entries.size(), 1U);
}

TEST(ConfigFile, ReadersNeverSeeAHalfWrittenFile) {
  DataDir data;
  Config small = DEFAULT_CONFIG;
  Config large = DEFAULT_CONFIG;
  // Each entry takes about 45 bytes as written, some 900000 in all. That makes a long write but
  // stays below the limit of 1048576 bytes, above which the file would be refused.
  large["history"] = std::vector<std::string>(20000, "a long entry that makes the file big");
  ASSERT_TRUE(save_config(small));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 40; ++i) {
      save_config(i % 2 == 0 ? large : small);
    }
    done = true;
  });
  int reads = 0;
  while (!done) {
    const Config cfg = load_config();
    EXPECT_TRUE(cfg == small || cfg == large);
    ++reads;
  }
  writer.join();
  EXPECT_GT(reads, 0);
}

TEST(ConfigDir, AppdataWinsAndIsCreated) {
  test::TempDir home;
  test::ScopedEnv home_env("HOME", home.path().string());
  test::TempDir roaming;
  // Neither "deep" nor "er" exists yet, so the call has to create several levels. HOME is set as
  // well, to show that APPDATA goes first.
  test::ScopedEnv appdata_env("APPDATA", (roaming.path() / "deep" / "er").string());
  EXPECT_EQ(fs::path(get_user_data_dir()), roaming.path() / "deep" / "er" / "Pelorin");
  EXPECT_EQ(fs::path(get_config_path()),
            roaming.path() / "deep" / "er" / "Pelorin" / "config.json");
  EXPECT_EQ(fs::path(get_log_dir()), roaming.path() / "deep" / "er" / "Pelorin");
  EXPECT_TRUE(fs::is_directory(roaming.path() / "deep" / "er" / "Pelorin"));
}

#ifndef _WIN32
// Without APPDATA: the XDG folders for new installs, and ~/Pelorin where settings already are.
TEST(ConfigDir, LinuxFoldersFollowXdgAndKeepEarlierSettings) {
  struct Case {
    const char* name;
    bool legacy_settings;
    std::optional<std::string> config_home;  // relative to the temporary home; "" = unset
    std::optional<std::string> state_home;
    const char* settings;
    const char* log;
  };
  // In the last row the XDG variables are set too, but a config.json in ~/Pelorin outweighs them
  // for the settings and for the logs.
  const Case cases[] = {
      {"defaults", false, std::nullopt, std::nullopt, ".config/pelorin", ".local/state/pelorin"},
      {"xdg variables", false, "cfg", "st", "cfg/pelorin", "st/pelorin"},
      {"relative variables are ignored", false, "relative", "relative", ".config/pelorin",
       ".local/state/pelorin"},
      {"settings of an earlier version", true, "cfg", "st", "Pelorin", "Pelorin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir home;
    test::ScopedEnv home_env("HOME", home.path().string());
    test::ScopedEnv appdata_env("APPDATA", std::nullopt);
    // Unset values and the word "relative" pass unchanged; other names are joined to this round's
    // temporary home, so "cfg" becomes an absolute path below it.
    auto absolute = [&](const std::optional<std::string>& value) -> std::optional<std::string> {
      if (!value || *value == "relative") {
        return value;
      }
      return (home.path() / *value).string();
    };
    test::ScopedEnv config_env("XDG_CONFIG_HOME", absolute(c.config_home));
    test::ScopedEnv state_env("XDG_STATE_HOME", absolute(c.state_home));
    if (c.legacy_settings) {
      fs::create_directories(home.path() / "Pelorin");
      std::ofstream(home.path() / "Pelorin" / "config.json") << "{\"port\": \"AUTO\"}";
    }
    EXPECT_EQ(fs::path(get_user_data_dir()), home.path() / c.settings);
    EXPECT_EQ(fs::path(get_config_path()), home.path() / c.settings / "config.json");
    EXPECT_EQ(fs::path(get_log_dir()), home.path() / c.log);
    EXPECT_TRUE(fs::is_directory(home.path() / c.log));
    // An empty legacy folder without settings does not count.
    EXPECT_EQ(fs::exists(home.path() / "Pelorin"), c.legacy_settings);
  }
}
#endif

TEST(ConfigDir, UncreatableDirectoryPassesToTheCaller) {
  test::TempDir root;
  // A plain file with the folder's name keeps the folder from being created. The path functions
  // and load_config throw, while save_config turns the same failure into a message and false.
  std::ofstream(root.path() / "Pelorin") << "a file in the way";
  test::ScopedEnv appdata("APPDATA", root.path().string());
  EXPECT_THROW(get_user_data_dir(), ConfigError);
  EXPECT_THROW(load_config(), ConfigError);
  test::LineCapture lines;
  EXPECT_FALSE(save_config(DEFAULT_CONFIG));
  EXPECT_EQ(lines.starting_with("Failed to save config: ").size(), 1U);
}

TEST(ConfigConversions, TruthValues) {
  // Truth goes by emptiness or zero, not by meaning: the strings "false" and "0" are true, and so
  // is an array that holds a single 0.
  const std::pair<Config, bool> cases[] = {
      {false, false},
      {nullptr, false},
      {0, false},
      {0.0, false},
      {"", false},
      {Config::array(), false},
      {Config::object(), false},
      {true, true},
      {1, true},
      {-1, true},
      {0.5, true},
      {"false", true},
      {"0", true},
      {Config::array({0}), true},
      {Config::parse(R"({"a":0})"), true},
  };
  for (const auto& [value, truth] : cases) {
    EXPECT_EQ(config_truth(value), truth) << value.dump();
  }
}

TEST(ConfigConversions, Integers) {
  // Fractions are cut toward zero, so -99.9 gives -99. Text must be a whole number with at most
  // one sign, and spaces around it are allowed, so "4.5" gives nothing although the number 99.9
  // converts. Values outside long long give nothing instead of wrapping: 18446744073709551615 is
  // refused, while the lowest long long still fits.
  const std::pair<Config, std::optional<long long>> cases[] = {
      {40, 40},
      {-7, -7},
      {99.9, 99},
      {-99.9, -99},
      {" 42 ", 42},
      {"+5", 5},
      {"-5", -5},
      {true, 1},
      {false, 0},
      {"abc", {}},
      {"4.5", {}},
      {"", {}},
      {"+-5", {}},
      {nullptr, {}},
      {Config::array(), {}},
      {1e300, {}},
      {"99999999999999999999", {}},
      {18446744073709551615ULL, {}},
      {"-9223372036854775808", std::numeric_limits<long long>::min()},
  };
  for (const auto& [value, number] : cases) {
    EXPECT_EQ(config_integer(value), number) << value.dump();
  }
  EXPECT_EQ(config_int("abc", 100), 100);
  EXPECT_EQ(config_int(Config(nullptr), 5000), 5000);
}

TEST(ConfigConversions, UpperCaseText) {
  EXPECT_EQ(config_upper_text("#1e293b", "#000000"), "#1E293B");
  // A value that isn't text gives the fallback; 12 is not turned into "12".
  EXPECT_EQ(config_upper_text(12, "#000000"), "#000000");
  EXPECT_EQ(config_upper_text(nullptr, "#FFFFFF"), "#FFFFFF");
  EXPECT_EQ(config_text(nullptr), std::nullopt);
  EXPECT_EQ(config_text("com7"), "com7");
}

}  // namespace
}  // namespace pelorin
