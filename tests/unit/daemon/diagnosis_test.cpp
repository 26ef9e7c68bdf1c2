// The --diagnose report as a function of the facts: what a user reads for each situation.
#include "daemon/diagnosis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace pelorin {
namespace {

using platform::PortAccess;
using platform::PortInfo;

// Compares whole lines, so the indentation counts too: a report line with the right words but four
// leading spaces instead of two does not match.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Looks for a fragment inside any line. The tests use it mainly to prove that something is absent,
// where an exact comparison would pass as soon as the wording around the fragment changed.
bool any_line_contains(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// Gives the whole report for failure messages, one entry per row, so a failed check shows what was
// printed instead of the expected line.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) {
    text += line + "\n";
  }
  return text;
}

// Only the device and the ids vary; description, manufacturer and driver are the same for every
// port built here. A chip name in the report, such as CH340 for 1A86:7523 or CH9102 for 1A86:55D4,
// must therefore come from the ids. The last field marks the port as a USB one.
PortInfo usb_port(const std::string& device, const std::string& ids) {
  return {device, "USB Serial", "QinHeng Electronics", "USB VID:PID=" + ids + " DRIVER=ch341",
          true};
}

// The ids are expected in lower case and as four digits, a colon and four digits. A short product
// id (1A86:75), another separator (1A86-7523), a text without VID:PID and an absent text all give
// nullopt rather than a partial result.
TEST(DiagnosisFormat, UsbIdsComeFromTheHardwareId) {
  struct Case {
    std::optional<std::string> hwid;
    std::optional<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"USB VID:PID=1A86:7523 SER=5 LOCATION=pci-0000:00:14.0-usb-0:2:1.0", "1a86:7523"},
      {"USB VID:PID=10C4:EA60", "10c4:ea60"},
      {"DRIVER=serial", std::nullopt},
      {"USB VID:PID=1A86:75", std::nullopt},
      {"USB VID:PID=1A86-7523", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(usb_ids_from_hwid(c.hwid), c.ids) << c.hwid.value_or("(none)");
  }
}

// What the report says about one port's rights, and the fix it offers.
TEST(DiagnosisFormat, PortAccessAndItsFix) {
  // The two lists are checked differently: expected holds complete lines including their
  // indentation, absent holds fragments that may not occur in any line of the report.
  struct Case {
    const char* what;
    PortInfo info;
    PortAccess access;
    std::vector<std::string> expected;
    std::vector<std::string> absent;
  };
  // The access records are built by copying: denied starts from allowed, then denied_rule and
  // pending start from denied. A field changed in allowed reaches the later ones unless they set
  // it again, so the order of these blocks matters.
  PortAccess allowed;
  allowed.mode = "crw-rw----";
  allowed.owner = "root";
  allowed.group = "dialout";
  allowed.read_write = true;
  allowed.links = {"/dev/serial/by-id/usb-1a86_USB_Serial-if00-port0"};
  PortAccess denied = allowed;
  denied.read_write = false;
  denied.denied_reason = "Permission denied";
  // Without this the copy would keep the link of the allowed port, and the CH9102 case could not
  // expect "by-id link: (none)".
  denied.links.clear();
  PortAccess denied_rule = denied;
  denied_rule.udev_rule = "/usr/lib/udev/rules.d/60-pelorin.rules";
  PortAccess pending = denied;
  pending.group_pending = true;
  // Starts from an empty record, not from denied, because a node that is gone has no mode, owner
  // or group. The refusal and its reason are what set it apart from PortAccess{}, which stands for
  // a system where nothing could be checked.
  PortAccess missing;
  missing.read_write = false;
  missing.denied_reason = "No such file or directory";

  // The three denied cases show how the fix is chosen. A CH9102 without a rule gets the install
  // advice plus usermod, a CH340 whose rule is already there is told to replug, and a user whose
  // group membership is pending is told only to log in again. The last two cases offer no fix: a
  // missing node has nothing to repair, and an unchecked one is not known to be refused.
  const std::vector<Case> cases = {
      {"allowed",
       usb_port("/dev/ttyUSB0", "1A86:7523"),
       allowed,
       {"    node: crw-rw---- root:dialout",
        "    by-id link: /dev/serial/by-id/usb-1a86_USB_Serial-if00-port0",
        "    on USB: yes, ids 1a86:7523 (CH340)",
        "    access: this user may open it for reading and writing (checked without opening it)"},
       {"fix:"}},
      {"CH9102 without the rule",
       usb_port("/dev/ttyACM0", "1A86:55D4"),
       denied,
       {"    on USB: yes, ids 1a86:55d4 (CH9102)", "    by-id link: (none)",
        "    access: this user may NOT open it for reading and writing (Permission denied)",
        "    fix: install the udev rule for the CH340/CH9102 bridge: reinstall the package, or "
        "copy 60-pelorin.rules to /etc/udev/rules.d, then unplug and replug",
        "    or: sudo usermod -aG dialout $USER, then log out and in again"},
       {}},
      {"CH340 with the rule installed",
       usb_port("/dev/ttyUSB0", "1A86:7523"),
       denied_rule,
       {"    fix: the udev rule /usr/lib/udev/rules.d/60-pelorin.rules is installed: unplug and "
        "replug the board (it grants the user at the seat, not a remote login)"},
       {"install the udev rule"}},
      {"CP210x, user added to the group after logging in",
       usb_port("/dev/ttyUSB1", "10C4:EA60"),
       pending,
       {"    fix: you are in the dialout group, but this login started before that: log out and "
        "in again"},
       {"udev", "usermod"}},
      {"node gone",
       usb_port("/dev/ttyUSB2", "1A86:7523"),
       missing,
       {"    node: not present (No such file or directory)"},
       {"fix:", "access:"}},
      {"system that cannot tell",
       {"COM5", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       PortAccess{},
       {"    node: owner and mode not available on this system",
        "    access: not checked on this system (opening the port would reset the board)",
        "    hwid: (none)", "    on USB: unknown"},
       {"by-id link", "fix:"}},
  };
  // Each case gets a report with a single port, so neither an expected line nor an unwanted
  // fragment can come from another case. The remaining facts keep their defaults, but the absent
  // check still covers every section: the word "udev" added anywhere in the default report would
  // fail the pending case.
  for (const auto& c : cases) {
    DiagnosisFacts facts;
    facts.ports.push_back({c.info, c.access});
    const auto lines = format_diagnosis(facts);
    EXPECT_TRUE(has_line(lines, "  " + c.info.device)) << c.what << "\n" << joined(lines);
    for (const auto& line : c.expected) {
      EXPECT_TRUE(has_line(lines, line)) << c.what << ": no line\n"
                                         << line << "\n"
                                         << joined(lines);
    }
    for (const auto& text : c.absent) {
      EXPECT_FALSE(any_line_contains(lines, text)) << c.what << ": " << text << "\n"
                                                   << joined(lines);
    }
  }
}

TEST(DiagnosisFormat, AutomaticChoiceOrWhyNone) {
  struct Case {
    std::vector<PortInfo> ports;
    std::string expected;
  };
  // The two ports differ in the last field: false makes this one a built-in UART, true makes the
  // other a USB port. The automatic choice passes over the first kind even when it is the only one
  // or is listed first.
  const PortInfo uart{"/dev/ttyS0", "ttyS0", std::nullopt, "DRIVER=serial", false};
  const PortInfo acm{"/dev/ttyACM0", "USB JTAG/serial debug unit", "Espressif",
                     "USB VID:PID=303A:1001", true};
  const std::vector<Case> cases = {
      {{}, "  automatic detection (AUTO) would choose none: no serial port exists"},
      {{uart},
       "  automatic detection (AUTO) would choose none: every port is a built-in UART (name one "
       "with --port)"},
      {{uart, acm}, "  automatic detection (AUTO) would choose: /dev/ttyACM0"},
      {{usb_port("/dev/ttyUSB3", "1A86:7523"), acm},
       "  automatic detection (AUTO) would choose: /dev/ttyUSB3"},
  };
  for (const auto& c : cases) {
    DiagnosisFacts facts;
    for (const auto& info : c.ports) {
      // Access stays unknown for every port, so the choice expected here must follow from the
      // PortInfo values alone.
      facts.ports.push_back({info, PortAccess{}});
    }
    const auto lines = format_diagnosis(facts);
    EXPECT_TRUE(has_line(lines, c.expected)) << joined(lines);
  }
  // The port list is empty here as in the first case above, but ports_error is set. The report
  // must then say that listing failed and give the reason, so that a failure is not mistaken for a
  // machine without ports.
  DiagnosisFacts failed;
  failed.ports_error = "udev is not running";
  const auto lines = format_diagnosis(failed);
  EXPECT_TRUE(has_line(lines, "  could not list the serial ports: udev is not running"))
      << joined(lines);
}

TEST(DiagnosisFormat, ServicesAudioPlayersAndSensors) {
  DiagnosisFacts facts;
  // The entries cover three outcomes: a status without error text prints just the status, an error
  // without a status becomes "no answer", and a status with an error prints both. The name
  // forecast occurs twice with different addresses, so entries must not be merged by name.
  facts.services = {
      {"forecast", "https://api.open-meteo.com", 200L, ""},
      {"geolocation", "http://127.0.0.1:9", std::nullopt, "Couldn't connect to server"},
      {"forecast", "http://127.0.0.1:8080", 503L, "HTTP 503 Service Unavailable"}};
  facts.audio.output = {"pulseaudio", "16.1", "pelorin_test", "Null Output"};
  // The level is a fraction of full volume: 0.4 is printed as 40 %.
  facts.audio.level = 0.4;
  facts.audio.muted = true;
  // The last field says whether the player answered. If it is false, the second field holds the
  // failure text instead of a playback state and is printed in brackets after "no answer".
  facts.players = {{"org.mpris.MediaPlayer2.vlc", "Playing", true},
                   {"org.mpris.MediaPlayer2.hung", "Connection timed out", false}};
  facts.sensor_library = "lm-sensors";
  // One chip for each wording of the category: cpu, disk and mobo read as CPU, drive and
  // motherboard, while none is still listed, as "not used".
  facts.chips = {{"k10temp-pci-00c3", "Cpu", HardwareMonitor::Category::cpu},
                 {"nvme-pci-0100", "Storage", HardwareMonitor::Category::disk},
                 {"acpitz-acpi-0", "Motherboard", HardwareMonitor::Category::mobo},
                 {"iwlwifi_1-virtual-0", "Network", HardwareMonitor::Category::none}};
  // Advice is supplied although chips exist, to check that the report leaves it out; the last
  // check of this test looks for its text.
  facts.sensor_advice = {"  advice that is only for no chips"};
  const auto lines = format_diagnosis(facts);
  const std::vector<std::string> expected = {
      "  forecast (https://api.open-meteo.com): HTTP 200",
      "  geolocation (http://127.0.0.1:9): no answer: Couldn't connect to server",
      "  forecast (http://127.0.0.1:8080): HTTP 503 (HTTP 503 Service Unavailable)",
      "  server: pulseaudio 16.1",
      "  default output: pelorin_test (Null Output)",
      "  volume: 40 %, muted: yes",
      "  org.mpris.MediaPlayer2.vlc: Playing",
      "  org.mpris.MediaPlayer2.hung: no answer (Connection timed out)",
      "[Sensors (lm-sensors)]",
      "  k10temp-pci-00c3 (Cpu): CPU",
      "  nvme-pci-0100 (Storage): drive",
      "  acpitz-acpi-0 (Motherboard): motherboard",
      "  iwlwifi_1-virtual-0 (Network): not used",
  };
  for (const auto& line : expected) {
    EXPECT_TRUE(has_line(lines, line)) << "no line\n" << line << "\n" << joined(lines);
  }
  EXPECT_FALSE(any_line_contains(lines, "advice that is only for no chips")) << joined(lines);
}

// The counterpart of the previous test: with no players and no chips, each section has to give the
// reason. The advice line is expected unchanged, so whoever fills sensor_advice supplies the two
// leading spaces as well.
TEST(DiagnosisFormat, WhySomethingIsMissing) {
  DiagnosisFacts facts;
  facts.audio.error = "no audio server is running (no PulseAudio socket found)";
  facts.players_error = "cannot open the D-Bus session bus: No medium found";
  facts.sensor_library = "lm-sensors";
  facts.sensor_advice = {"  No sensor chips were found. Install the lm-sensors package, run"};
  const auto lines = format_diagnosis(facts);
  for (const auto& line : std::vector<std::string>{
           "  not reachable: no audio server is running (no PulseAudio socket found)",
           "  none listed: cannot open the D-Bus session bus: No medium found",
           "  no sensor chips found",
           "  No sensor chips were found. Install the lm-sensors package, run",
       }) {
    EXPECT_TRUE(has_line(lines, line)) << "no line\n" << line << "\n" << joined(lines);
  }
  // Needs fresh facts, because the players_error set above selects the other message. An empty
  // list without an error means that the bus was reached and no player was on it.
  DiagnosisFacts no_players;
  EXPECT_TRUE(has_line(format_diagnosis(no_players),
                       "  none on the session bus (now playing shows nothing)"));
}

TEST(DiagnosisFormat, SettingsSayWhetherTheFileParsesAndOnlyWhetherTheLocationIsSet) {
  struct Case {
    DiagnosisSettings settings;
    std::vector<std::string> expected;
  };
  DiagnosisSettings base;
  base.config_path = "/home/u/.config/pelorin/config.json";
  base.log_dir = "/home/u/.local/state/pelorin";
  // An unchanged copy of base: file_exists keeps its default, which the report must show as "not
  // present".
  DiagnosisSettings absent = base;
  DiagnosisSettings broken = base;
  // An existing file with a problem text reads as "does NOT parse", followed by that text. The
  // located case has an existing file and no problem, and so reads as "parses".
  broken.file_exists = true;
  broken.problem = "parse error at line 1, column 2";
  DiagnosisSettings located = base;
  located.file_exists = true;
  located.port = "AUTO";
  located.city_set = true;
  located.coordinates_set = true;
  // Copied from located so that only the two location flags differ. The report says set or not
  // set, and in both cases that the value is not shown.
  DiagnosisSettings unlocated = located;
  unlocated.city_set = false;
  unlocated.coordinates_set = false;
  // Starts empty instead of from base: when the settings folder cannot be used, error is the only
  // fact given.
  DiagnosisSettings unusable;
  unusable.error = "cannot create /home/u/.config/pelorin: Permission denied";
  const std::vector<Case> cases = {
      {absent,
       {"  settings file: /home/u/.config/pelorin/config.json",
        "  log folder: /home/u/.local/state/pelorin",
        "  file: not present (the defaults are in use)"}},
      {broken,
       {"  file: does NOT parse, the defaults are in use: parse error at line 1, column 2"}},
      {located,
       {"  file: parses", "  port setting: AUTO", "  weather city: set (value not shown)",
        "  weather coordinates: set (values not shown)"}},
      {unlocated,
       {"  weather city: not set (value not shown)",
        "  weather coordinates: not set (values not shown)"}},
      {unusable,
       {"  settings folder unusable: cannot create /home/u/.config/pelorin: Permission denied"}},
  };
  for (const auto& c : cases) {
    DiagnosisFacts facts;
    facts.settings = c.settings;
    const auto lines = format_diagnosis(facts);
    for (const auto& line : c.expected) {
      EXPECT_TRUE(has_line(lines, line)) << "no line\n" << line << "\n" << joined(lines);
    }
  }
}

TEST(DiagnosisFormat, VersionSectionAndOneLinePerEntry) {
  DiagnosisFacts facts;
  facts.version = "0.1.1";
  facts.compiler = "GNU 12.2.0";
  facts.build_type = "Release";
  facts.firmware_version = "0.1.1";
  facts.os_description = "Debian GNU/Linux 12 (bookworm)";
  facts.kernel_release = "6.1.0-18-amd64";
  facts.machine = "x86_64";
  // Failure texts from libraries may carry line breaks; the report keeps each entry on one line.
  facts.audio.error = "first line\nsecond line\r\n";
  // The error text contains a tab and a line break, so the loop over all lines below also covers
  // the services section and not just the audio error.
  facts.services = {{"forecast", "http://127.0.0.1:9", std::nullopt, "a\tb\nc"}};
  const auto lines = format_diagnosis(facts);
  for (const auto& line : std::vector<std::string>{
           "  pelorin-daemon 0.1.1", "  built with: GNU 12.2.0, build type Release",
           "  expects board firmware: 0.1.1", "  OS: Debian GNU/Linux 12 (bookworm)",
           "  kernel: 6.1.0-18-amd64 (x86_64)"}) {
    EXPECT_TRUE(has_line(lines, line)) << "no line\n" << line << "\n" << joined(lines);
  }
  // Goes through the complete report, headings included, so a raw control character from any
  // section fails here.
  for (const auto& line : lines) {
    EXPECT_EQ(line.find_first_of("\r\n\t"), std::string::npos) << line;
  }
  // The inner line break becomes one space: "first line\nsecond line" reads "first line second
  // line". Matching a fragment leaves open how the trailing "\r\n" is dropped or replaced.
  EXPECT_TRUE(any_line_contains(lines, "not reachable: first line second line")) << joined(lines);
}

}  // namespace
}  // namespace pelorin
