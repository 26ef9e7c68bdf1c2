/*
 * Collects facts about the machine, its serial ports, audio, media players, sensors, web services
 * and settings, and renders them as a text report. run_diagnosis calls gather_diagnosis, which
 * fills a DiagnosisFacts, and format_diagnosis works from those facts alone. failure_of turns an
 * exception in a gathering step into text kept with the facts, so the section concerned can name
 * the failure. Slow sources run on threads of their own, and their results are merged once each
 * thread has finished. The formatters append to one shared vector, and their call order is the
 * order of the sections.
 */
#include "daemon/diagnosis.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <sstream>
#include <string_view>
#include <utility>

#include "common/address_settings.h"
#include "common/line_printer.h"
#include "common/text.h"
#include "config_mgr/config_store.h"
#include "listener/link/serial_ports.h"
#include "platform/hardware_sensors.h"
#include "platform/http_client.h"
#include "platform/system_info.h"
#include "version.h"

#ifndef PELORIN_COMPILER
// Used when the build passes no compiler name, so that gather_diagnosis has a text either way.
#define PELORIN_COMPILER "unknown compiler"
#endif
#ifndef PELORIN_BUILD_TYPE
#define PELORIN_BUILD_TYPE ""
#endif

namespace pelorin {
namespace {

constexpr const char* USER_AGENT = "ESP32-Pelorin";
// A request that the services answer without personal data: a fixed place, not the user's.
constexpr const char* FORECAST_CHECK_PATH =
    "/v1/forecast?latitude=52.52&longitude=13.41&current=temperature_2m";
constexpr const char* GEOLOCATION_CHECK_PATH = "/v1/ip/geo.json";
// Bridges that the installed udev rule opens to the user at the seat.
constexpr std::string_view RULE_IDS[] = {"1a86:7523", "1a86:55d4"};

// The ids are compared as exact text with the result of usb_ids_from_hwid, which is lower case. An
// entry written "10C4:EA60" would never match; the same holds for RULE_IDS.
struct KnownBridge {
  std::string_view ids;
  std::string_view name;
};
constexpr KnownBridge KNOWN_BRIDGES[] = {{"1a86:7523", "CH340"},
                                         {"1a86:55d4", "CH9102"},
                                         {"10c4:ea60", "CP210x"},
                                         {"0403:6001", "FTDI FT232"},
                                         {"303a:1001", "ESP32 native USB"}};

std::string or_none(const std::optional<std::string>& text) {
  return text && !text->empty() ? *text : std::string("(none)");
}

// A chip of category none is still listed in the report, marked as not used.
std::string category_text(HardwareMonitor::Category category) {
  switch (category) {
    case HardwareMonitor::Category::cpu:
      return "CPU";
    case HardwareMonitor::Category::gpu:
      return "GPU";
    case HardwareMonitor::Category::mobo:
      return "motherboard";
    case HardwareMonitor::Category::disk:
      return "drive";
    case HardwareMonitor::Category::none:
      break;
  }
  return "not used";
}

// The empty line sets the section apart from the one before it. format_version writes its title
// directly, because nothing precedes it.
void add_section(std::vector<std::string>& lines, const std::string& title) {
  lines.emplace_back("");
  lines.push_back("[" + title + "]");
}

void format_version(const DiagnosisFacts& facts, std::vector<std::string>& lines) {
  lines.emplace_back("[Version]");
  lines.push_back("  pelorin-daemon " + facts.version);
  lines.push_back("  built with: " + facts.compiler + ", build type " +
                  (facts.build_type.empty() ? std::string("(none)") : facts.build_type));
  lines.push_back("  expects board firmware: " + facts.firmware_version);
}

// An error does not end this section: gather_system fills the fields one after another, so what
// was read before the failure is still printed.
void format_system(const DiagnosisFacts& facts, std::vector<std::string>& lines) {
  add_section(lines, "System");
  if (!facts.os_error.empty()) {
    lines.push_back("  could not read the system description: " + facts.os_error);
  }
  if (!facts.os_description.empty()) {
    lines.push_back("  OS: " + facts.os_description);
  }
  if (!facts.kernel_release.empty()) {
    lines.push_back("  kernel: " + facts.kernel_release +
                    (facts.machine.empty() ? std::string() : " (" + facts.machine + ")"));
  }
}

// The returned view points into the constant table, so it stays valid after the call.
std::optional<std::string_view> bridge_name(const std::optional<std::string>& ids) {
  if (!ids) {
    return std::nullopt;
  }
  for (const auto& bridge : KNOWN_BRIDGES) {
    if (bridge.ids == *ids) {
      return bridge.name;
    }
  }
  return std::nullopt;
}

// Absent ids count as not covered, which leaves the udev advice out for a port whose bridge is
// unknown.
bool rule_covers(const std::optional<std::string>& ids) {
  return ids && std::find(std::begin(RULE_IDS), std::end(RULE_IDS), *ids) != std::end(RULE_IDS);
}

// Writes the state of the node, then whether this user may open it, and only for a refusal the
// ways to gain access. read_write has three states: absent when it was not checked, otherwise true
// or false.
void format_access(const DiagnosisPort& port, const std::optional<std::string>& ids,
                   std::vector<std::string>& lines) {
  const auto& access = port.access;
  // A false read_write without a mode stands for a node that does not exist. Comparing the
  // optional with false leaves out the unchecked case, which is handled below.
  if (!access.mode && access.read_write == false) {
    lines.push_back("    node: not present (" + access.denied_reason + ")");
    return;
  }
  if (access.mode) {
    lines.push_back("    node: " + *access.mode + " " + access.owner.value_or("?") + ":" +
                    access.group.value_or("?"));
  } else if (!access.read_write) {
    lines.emplace_back("    node: owner and mode not available on this system");
  }
  if (!access.read_write) {
    lines.emplace_back(
        "    access: not checked on this system (opening the port would reset the "
        "board)");
    return;
  }
  if (*access.read_write) {
    lines.emplace_back(
        "    access: this user may open it for reading and writing (checked "
        "without opening it)");
    return;
  }
  lines.push_back("    access: this user may NOT open it for reading and writing (" +
                  access.denied_reason + ")");
  // The first remedy is led by "fix:" and one after a udev line by "or:". A refused CH340 port of
  // group dialout gets the udev line as the fix and the usermod line as the alternative; a CP210x
  // port of that group gets the usermod line alone, as the fix.
  std::string lead = "    fix: ";
  if (rule_covers(ids)) {
    if (access.udev_rule) {
      lines.push_back(lead + "the udev rule " + *access.udev_rule +
                      " is installed: unplug and replug the board (it grants the user at the "
                      "seat, not a remote login)");
    } else {
      lines.push_back(lead +
                      "install the udev rule for the CH340/CH9102 bridge: reinstall the package, "
                      "or copy 60-pelorin.rules to /etc/udev/rules.d, then unplug and replug");
    }
    lead = "    or: ";
  }
  // Tested before the usermod advice, which would change nothing for a user who is already a
  // member: a running login keeps the groups it started with.
  if (access.group_pending) {
    lines.push_back(lead + "you are in the " + access.group.value_or("?") +
                    " group, but this login started before that: log out and in again");
  } else if (access.group && *access.group != "root") {
    // A node of group root gets no such line, as membership of that group would reach far beyond
    // the serial port.
    lines.push_back(lead + "sudo usermod -aG " + *access.group +
                    " $USER, then log out and in again");
  }
}

void format_ports(const DiagnosisFacts& facts, std::vector<std::string>& lines) {
  add_section(lines, "Serial ports");
  // An error ends the section, so ports gathered before the failure, the named port and the choice
  // of AUTO are not printed.
  if (!facts.ports_error.empty()) {
    lines.push_back("  could not list the serial ports: " + facts.ports_error);
    return;
  }
  if (facts.ports.empty()) {
    lines.emplace_back("  no serial ports found");
  }
  for (const auto& port : facts.ports) {
    const auto ids = usb_ids_from_hwid(port.info.hwid);
    lines.push_back("  " + port.info.device);
    lines.push_back("    description: " + or_none(port.info.description));
    lines.push_back("    manufacturer: " + or_none(port.info.manufacturer));
    lines.push_back("    hwid: " + or_none(port.info.hwid));
    std::string usb = "    on USB: ";
    // An absent flag prints as unknown, because it says nothing about whether the port is on USB.
    if (!port.info.usb) {
      usb += "unknown";
    } else {
      usb += *port.info.usb ? "yes" : "no";
    }
    if (ids) {
      usb += ", ids " + *ids;
      if (const auto name = bridge_name(ids)) {
        usb += " (" + std::string(*name) + ")";
      }
    }
    lines.push_back(usb);
    // The lack of a link is told only for a node whose mode is known; without a mode the line is
    // left out.
    if (port.access.links.empty() && port.access.mode) {
      lines.emplace_back("    by-id link: (none)");
    }
    for (const auto& link : port.access.links) {
      lines.push_back("    by-id link: " + link);
    }
    format_access(port, ids, lines);
  }
  if (facts.named_port) {
    lines.push_back("  " + facts.named_port->info.device + " (named with --port, not listed)");
    // Only the device name is filled in for this port, so there are no ids to pass and the udev
    // advice does not appear.
    format_access(*facts.named_port, std::nullopt, lines);
  }
  // The named port stays out of this list, because automatic detection chooses among listed ports
  // only.
  std::vector<platform::PortInfo> infos;
  for (const auto& port : facts.ports) {
    infos.push_back(port.info);
  }
  // The same function chooses for AutoPortWait, so the report names the port that the waiting
  // daemon would take from this listing.
  if (const auto chosen = choose_esp32_port(infos)) {
    lines.push_back("  automatic detection (AUTO) would choose: " + *chosen);
  } else if (infos.empty()) {
    lines.emplace_back("  automatic detection (AUTO) would choose none: no serial port exists");
  } else {
    lines.emplace_back(
        "  automatic detection (AUTO) would choose none: every port is a built-in UART (name one "
        "with --port)");
  }
}

void format_audio(const DiagnosisFacts& facts, std::vector<std::string>& lines) {
  add_section(lines, "Audio");
  const auto& audio = facts.audio;
  if (!audio.error.empty()) {
    lines.push_back("  not reachable: " + audio.error);
    return;
  }
  const auto& output = audio.output;
  if (!output.server_name.empty()) {
    lines.push_back("  server: " + output.server_name +
                    (output.server_version.empty() ? std::string() : " " + output.server_version));
  } else {
    lines.emplace_back("  server: not available");
  }
  if (!output.device_name.empty()) {
    lines.push_back("  default output: " + output.device_name +
                    (output.device_description.empty() ? std::string()
                                                       : " (" + output.device_description + ")"));
  } else {
    lines.emplace_back("  default output: not available");
  }
  std::string state = "  volume: ";
  // The level is a fraction, and rounding matters because the product can fall just short: 0.29
  // times 100 is slightly below 29 in floating point, and plain truncation would print 28.
  state += audio.level ? std::to_string(std::lround(*audio.level * 100.0)) + " %"
                       : std::string("unknown");
  state += ", muted: ";
  state += audio.muted ? (*audio.muted ? "yes" : "no") : "unknown";
  lines.push_back(state);
}

void format_players(const DiagnosisFacts& facts, std::vector<std::string>& lines) {
  add_section(lines, "Media players");
  if (!facts.players_error.empty()) {
    lines.push_back("  none listed: " + facts.players_error);
    return;
  }
  if (facts.players.empty()) {
    lines.emplace_back("  none on the session bus (now playing shows nothing)");
  }
  for (const auto& player : facts.players) {
    // The status field serves two purposes: the player's state when it answered, and the reason
    // when it did not.
    lines.push_back("  " + player.name + ": " +
                    (player.answered ? player.status : "no answer (" + player.status + ")"));
  }
}

void format_sensors(const DiagnosisFacts& facts, std::vector<std::string>& lines) {
  add_section(lines,
              "Sensors" + (facts.sensor_library.empty() ? std::string()
                                                        : " (" + facts.sensor_library + ")"));
  if (!facts.sensors_error.empty()) {
    lines.push_back("  unavailable: " + facts.sensors_error);
  } else if (facts.chips.empty()) {
    lines.emplace_back("  no sensor chips found");
  }
  // Runs after an error too, since the list may then hold the chips of the fallback sensors.
  for (const auto& chip : facts.chips) {
    lines.push_back("  " + chip.name + " (" + chip.type_name +
                    "): " + category_text(chip.category));
  }
  // Advice also appears next to fallback chips, because the library's own error is still set then.
  if (facts.chips.empty() || !facts.sensors_error.empty()) {
    for (const auto& line : facts.sensor_advice) {
      lines.push_back(line);
    }
  }
}

void format_services(const DiagnosisFacts& facts, std::vector<std::string>& lines) {
  add_section(lines, "Web services");
  for (const auto& service : facts.services) {
    std::string line = "  " + service.name + " (" + service.base_url + "): ";
    // A status means that the service was reached, even when it is an error status; the message
    // then follows in brackets. Without a status the error tells why no answer came.
    if (service.status) {
      line += "HTTP " + std::to_string(*service.status);
      if (!service.error.empty()) {
        line += " (" + service.error + ")";
      }
    } else {
      line += "no answer: " + service.error;
    }
    lines.push_back(line);
  }
}

void format_settings(const DiagnosisFacts& facts, std::vector<std::string>& lines) {
  add_section(lines, "Settings");
  const auto& settings = facts.settings;
  if (!settings.error.empty()) {
    lines.push_back("  settings folder unusable: " + settings.error);
    return;
  }
  lines.push_back("  settings file: " + settings.config_path);
  lines.push_back("  log folder: " + settings.log_dir);
  if (!settings.file_exists) {
    lines.emplace_back("  file: not present (the defaults are in use)");
    return;
  }
  // A file above the size limit ends up here as well, with its own text in problem.
  if (!settings.problem.empty()) {
    lines.push_back("  file: does NOT parse, the defaults are in use: " + settings.problem);
    return;
  }
  lines.emplace_back("  file: parses");
  lines.push_back("  port setting: " + or_none(settings.port));
  // Where the user lives is personal: the report says only whether it is stored.
  lines.push_back(std::string("  weather city: ") + (settings.city_set ? "set" : "not set") +
                  " (value not shown)");
  lines.push_back(std::string("  weather coordinates: ") +
                  (settings.coordinates_set ? "set" : "not set") + " (values not shown)");
}

// Runs the action and turns any failure into its text.
std::string failure_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& exc) {
    // An empty result means success to the callers, so an exception with an empty message needs a
    // substitute text. Whatever the action stored before it threw stays in place.
    return exc.what()[0] != '\0' ? exc.what() : "unknown failure";
  } catch (...) {
    // Exceptions of other types are caught too; on a worker thread they would otherwise come out
    // of the future's get().
    return "unknown failure";
  }
  return {};
}

// A failure in a later read leaves the earlier fields filled, but format_audio prints only the
// error then.
DiagnosisAudio gather_audio() {
  DiagnosisAudio audio;
  audio.error = failure_of([&] {
    // acquire() waits a bounded time for the server and the sink.
    auto endpoint = platform::acquire_default_audio_endpoint();
    audio.output = endpoint->describe();
    audio.level = endpoint->get_level();
    audio.muted = endpoint->get_mute();
  });
  return audio;
}

void gather_players(DiagnosisFacts& facts) {
  facts.players_error = failure_of([&] { facts.players = platform::list_media_players(); });
}

// Adds the item before its sub-hardware, depth first, so a parent stands above its parts. The
// report keeps the names as given, while classify gets lower-case copies.
void add_chip(const std::shared_ptr<platform::HardwareItem>& item,
              std::vector<DiagnosisChip>& chips) {
  const std::string type = item->type_name();
  const std::string name = item->name();
  chips.push_back(
      {name, type, HardwareMonitor::classify(to_lower_ascii(type), to_lower_ascii(name))});
  for (const auto& sub : item->sub_hardware()) {
    add_chip(sub, chips);
  }
}

// Tries the sensor library first and its fallback only after a failure. Chips found before the
// failure stay in the list, and those of the fallback are appended to them.
void gather_sensors(DiagnosisFacts& facts) {
  auto computer = platform::make_sensor_computer();
  if (!computer) {
    facts.sensors_error = "no sensor library on this system";
    return;
  }
  facts.sensor_library = computer->library_name();
  facts.sensors_error = failure_of([&] {
    computer->open();
    for (const auto& item : computer->hardware()) {
      add_chip(item, facts.chips);
    }
  });
  if (!facts.sensors_error.empty()) {
    // The standard sensors that the monitor reads instead, when the library has some.
    std::unique_ptr<platform::SensorComputer> fallback;
    // The result is dropped on purpose of keeping sensors_error as the library's own failure; a
    // failing fallback only adds fewer chips.
    failure_of([&] {
      fallback = computer->fallback();
      if (fallback) {
        fallback->open();
        for (const auto& item : fallback->hardware()) {
          add_chip(item, facts.chips);
        }
      }
    });
    // The pointer is declared outside the action, so the fallback can be closed even when its
    // open() or hardware() threw.
    if (fallback) {
      fallback->close();
    }
  }
  // The same condition as in format_sensors, so advice is gathered exactly when it will be
  // printed.
  if (facts.chips.empty() || !facts.sensors_error.empty()) {
    facts.sensor_advice = computer->advice({"CPU", "GPU", "motherboard", "disk"});
  }
  // Reached after a failed open() too, since failure_of has already caught the exception.
  computer->close();
}

DiagnosisService check_service(const std::shared_ptr<platform::HttpClient>& client,
                               const std::string& name, const std::string& base_url,
                               const char* path) {
  DiagnosisService service{name, base_url, std::nullopt, {}};
  try {
    platform::HttpRequest request;
    request.url = base_url + path;
    request.headers = {{"User-Agent", USER_AGENT}};
    request.timeout_seconds = DIAGNOSIS_HTTP_TIMEOUT_SECONDS;
    // Only the status is kept; the body of the answer is not looked at.
    service.status = client->get(request).status;
  } catch (const platform::HttpStatusError& exc) {
    // An error status is still an answer, so it is kept with its message and the report does not
    // claim that the service was silent.
    service.status = exc.status();
    service.error = exc.what();
  } catch (const std::exception& exc) {
    service.error = exc.what();
  }
  return service;
}

void gather_system(DiagnosisFacts& facts) {
  facts.os_error = failure_of([&] {
    auto source = platform::make_system_info_source();
    facts.machine = source->machine();
    facts.kernel_release = source->os_release();
    facts.os_description = source->os_description();
    // A system that gives no description is told by its name and version instead.
    if (facts.os_description.empty()) {
      facts.os_description = source->os_name() + " " + source->os_version();
    }
  });
}

void gather_ports(DiagnosisFacts& facts, const std::optional<std::string>& named_port) {
  facts.ports_error = failure_of([&] {
    for (auto& info : list_com_ports()) {
      DiagnosisPort port;
      // Must come before the move below, after which info.device no longer holds a dependable
      // name.
      port.access = platform::inspect_port_access(info.device);
      port.info = std::move(info);
      facts.ports.push_back(std::move(port));
    }
  });
  // AUTO, in any case, names no particular port, so there is nothing further to inspect.
  if (!named_port || equals_ci(*named_port, "auto")) {
    return;
  }
  // The names are compared as exact text: a link that leads to a listed device counts as not
  // listed and gets its own entry.
  const bool listed = std::any_of(facts.ports.begin(), facts.ports.end(), [&](const auto& port) {
    return port.info.device == *named_port;
  });
  if (!listed) {
    DiagnosisPort port;
    port.info.device = *named_port;
    port.access = platform::inspect_port_access(*named_port);
    facts.named_port = std::move(port);
  }
}

// System texts (failure messages above all) may hold line breaks; a report line stays one line.
std::string one_line(std::string line) {
  // Each such character becomes one space, so a carriage return with a line feed leaves two
  // spaces.
  std::replace_if(
      line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; }, ' ');
  return line;
}

// Fills the fields step by step and returns at the first obstacle; format_settings checks them in
// the same order. Only the port is copied out as text, while the city and the coordinates are
// reduced to whether they are set.
void gather_settings(DiagnosisSettings& settings) {
  settings.error = failure_of([&] {
    settings.config_path = get_config_path();
    settings.log_dir = get_log_dir();
  });
  if (!settings.error.empty()) {
    return;
  }
  std::ifstream in(settings.config_path, std::ios::binary);
  if (!in) {
    return;
  }
  settings.file_exists = true;
  std::string text;
  // One byte more than the limit is asked for, which reveals a larger file without reading all of
  // it. With a limit of 10, a file of 10 bytes yields 10 and passes, while one of 5000 yields 11
  // and is refused.
  text.resize(MAX_CONFIG_FILE_BYTES + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets the stream's fail state, but gcount() still tells how much
  // arrived. Without this cut the parser would get the zero bytes left at the end.
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > MAX_CONFIG_FILE_BYTES) {
    settings.problem =
        "the file is larger than " + std::to_string(MAX_CONFIG_FILE_BYTES) + " bytes";
    return;
  }
  const ParsedConfig parsed = parse_config_text(text);
  settings.problem = parsed.problem;
  if (!parsed.problem.empty()) {
    return;
  }
  const Config& config = parsed.config;
  if (config.contains("port")) {
    settings.port = config_text(config["port"]);
  }
  if (config.contains("weather_city")) {
    const auto city = config_text(config["weather_city"]);
    // A city made of blanks alone counts as not set.
    settings.city_set = city && !trim_ascii(*city).empty();
  }
  const auto present = [&](const char* key) {
    // The key is tested first because operator[] on a const JSON object must not be used with a
    // missing key.
    return config.contains(key) && !config[key].is_null();
  };
  // Both are required, since one coordinate alone gives no place.
  settings.coordinates_set = present("weather_lat") && present("weather_lon");
}

}  // namespace

// Takes the ids out of a text such as "USB VID:PID=1A86:7523 SER=1" and returns "1a86:7523". The
// result is absent when the mark is missing, the text ends too early or the nine characters do not
// have the expected form.
std::optional<std::string> usb_ids_from_hwid(const std::optional<std::string>& hwid) {
  if (!hwid) {
    return std::nullopt;
  }
  constexpr std::string_view MARK = "VID:PID=";
  const auto at = hwid->find(MARK);
  constexpr std::size_t IDS_LENGTH = 9;  // four hex digits, a colon, four hex digits
  // The npos test has to come first: npos plus 8 plus 9 wraps round to 16, so the size test alone
  // would let a longer text without the mark through.
  if (at == std::string::npos || hwid->size() < at + MARK.size() + IDS_LENGTH) {
    return std::nullopt;
  }
  const std::string ids =
      to_lower_ascii(std::string_view(*hwid).substr(at + MARK.size(), IDS_LENGTH));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Position 4 must hold the colon and the other eight a hexadecimal digit. The cast is needed
    // because std::isxdigit is undefined for negative char values.
    const bool ok = i == 4 ? ids[i] == ':' : std::isxdigit(static_cast<unsigned char>(ids[i])) != 0;
    if (!ok) {
      return std::nullopt;
    }
  }
  return ids;
}

std::vector<std::string> format_diagnosis(const DiagnosisFacts& facts) {
  constexpr std::size_t TYPICAL_LINES = 64;
  std::vector<std::string> lines;
  // Reserved first: GCC 12 at -O2 reports a null dereference inside libstdc++ for the first
  // line put into an empty vector.
  lines.reserve(TYPICAL_LINES);
  format_version(facts, lines);
  format_system(facts, lines);
  format_ports(facts, lines);
  format_audio(facts, lines);
  format_players(facts, lines);
  format_sensors(facts, lines);
  format_services(facts, lines);
  format_settings(facts, lines);
  // Done once over the finished lines, so the formatters can insert system texts as they come.
  std::transform(lines.begin(), lines.end(), lines.begin(), one_line);
  return lines;
}

DiagnosisFacts gather_diagnosis(const std::optional<std::string>& named_port) {
  DiagnosisFacts facts;
  facts.version = HOST_VERSION;
  facts.compiler = PELORIN_COMPILER;
  facts.build_type = PELORIN_BUILD_TYPE;
  facts.firmware_version = FIRMWARE_VERSION;

  // The slow, network-bound facts run side by side; each bounds its own wait.
  auto client = platform::make_http_client();
  // The explicit launch policy matters: the default one may put the work off until get(), and the
  // waits would then add up.
  auto forecast = std::async(std::launch::async, check_service, client, "forecast",
                             forecast_base_url(), FORECAST_CHECK_PATH);
  auto geolocation = std::async(std::launch::async, check_service, client, "geolocation",
                                geolocation_base_url(), GEOLOCATION_CHECK_PATH);
  auto audio = std::async(std::launch::async, gather_audio);
  // Declared before the future that fills it. If something below throws, the future is destroyed
  // first and its destructor waits for the thread, so the captured reference stays valid. The same
  // order holds for sensor_facts.
  DiagnosisFacts players_facts;
  auto players =
      std::async(std::launch::async, [&players_facts] { gather_players(players_facts); });
  DiagnosisFacts sensor_facts;
  auto sensors = std::async(std::launch::async, [&sensor_facts] { gather_sensors(sensor_facts); });

  // These three run on the calling thread and write straight into facts, which no worker touches.
  gather_system(facts);
  gather_ports(facts, named_port);
  gather_settings(facts.settings);

  facts.audio = audio.get();
  // get() has to come before the fields are read: it waits until the thread has finished writing
  // them.
  players.get();
  facts.players = std::move(players_facts.players);
  facts.players_error = std::move(players_facts.players_error);
  sensors.get();
  facts.sensor_library = std::move(sensor_facts.sensor_library);
  facts.sensors_error = std::move(sensor_facts.sensors_error);
  facts.chips = std::move(sensor_facts.chips);
  facts.sensor_advice = std::move(sensor_facts.sensor_advice);
  // Added in a fixed order, whichever service answered first.
  facts.services.push_back(forecast.get());
  facts.services.push_back(geolocation.get());
  return facts;
}

// The status is 0 whatever was found; problems show in the report's lines only.
int run_diagnosis(const std::optional<std::string>& named_port) {
  for (const auto& line : format_diagnosis(gather_diagnosis(named_port))) {
    print_line(line);
  }
  return 0;
}

}  // namespace pelorin
