/*
 * Checks how a serial port is chosen: by keyword detection, by a name given in advance or by
 * asking at a prompt. Port lists come from fake enumerators and the dialogue runs over string
 * streams, so no board is needed and the prompts can be compared character by character. The
 * resolve_port tests join the parts: a name is returned as it is, "auto" leads to detection, and
 * no request lists the ports and then asks. The presence and opening tests use real paths, with
 * temporary files and a symlink standing in for device nodes.
 */
#include "listener/link/serial_ports.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace pelorin {
namespace {

using platform::PortInfo;

// Hands out the same list on every call and counts the calls, so that a test can prove that a path
// did not list the ports at all.
class ListedPorts : public platform::PortEnumerator {
 public:
  explicit ListedPorts(std::vector<PortInfo> ports) : _ports(std::move(ports)) {}
  std::vector<PortInfo> list_ports() override {
    ++calls;
    return _ports;
  }
  int calls = 0;

 private:
  std::vector<PortInfo> _ports;
};

// Stands for a system where listing itself fails, as opposed to one that has no ports.
class FailingEnumerator : public platform::PortEnumerator {
 public:
  std::vector<PortInfo> list_ports() override { throw platform::SerialError("udev is gone"); }
};

// Texts that are not given stay absent, which differs from an empty string; detection has to cope
// with both.
PortInfo port(std::string device, std::optional<std::string> description = std::nullopt,
              std::optional<std::string> manufacturer = std::nullopt,
              std::optional<std::string> hwid = std::nullopt) {
  return PortInfo{std::move(device), std::move(description), std::move(manufacturer),
                  std::move(hwid)};
}

struct DetectCase {
  const char* name;
  std::vector<PortInfo> ports;
  std::optional<std::string> expected;
};

// The ports are tried in list order and the first one that matches any keyword wins: COM3 with
// "USB Serial Port" beats COM4 although COM4 names the CH340. Device name, description,
// manufacturer and hardware id all count. If nothing matches, the first port is the answer, so
// only an empty list gives no value.
TEST(AutoDetect, ChoosesFirstPortMatchingAnyKeyword) {
  const std::vector<DetectCase> cases = {
      {"no ports", {}, std::nullopt},
      {"port order beats keyword order",
       {port("COM3", "USB Serial Port"), port("COM4", "USB-SERIAL CH340")},
       "COM3"},
      {"nothing matches: first port",
       {port("COM1", "Communications Port"), port("COM2", "Bluetooth link")},
       "COM1"},
      {"match in hwid only",
       {port("/dev/ttyS0", "ttyS0"),
        port("/dev/ttyUSB0", "USB Serial", std::nullopt, "USB VID:PID=1A86:7523 DRIVER=ch341")},
       "/dev/ttyUSB0"},
      {"match in manufacturer, case ignored",
       {port("/dev/ttyS0"), port("/dev/ttyUSB1", "", "Silicon Labs")},
       "/dev/ttyUSB1"},
      {"absent and empty texts do not stop a match on the device name",
       {port("COM7", std::string()),
        port("esp32-board", std::nullopt, std::string(), std::nullopt)},
       "esp32-board"},
      {"wch in the description",
       {port("/dev/ttyACM0", "Generic"), port("/dev/ttyUSB3", "WCH USB bridge")},
       "/dev/ttyUSB3"},
  };
  for (const auto& c : cases) {
    ListedPorts ports(c.ports);
    EXPECT_EQ(auto_detect_esp32_port(&ports), c.expected) << c.name;
  }
}

// The error has to reach the caller. Turned into an empty result, it would be mistaken for a
// machine without ports.
TEST(AutoDetect, EnumerationFailurePropagates) {
  FailingEnumerator failing;
  EXPECT_THROW(auto_detect_esp32_port(&failing), platform::SerialError);
  EXPECT_THROW(list_com_ports(&failing), platform::SerialError);
}

// Outer blanks are trimmed, bare digits get "COM" in front and a "com" prefix is put in upper
// case: "  12 \r" becomes "COM12". An inner space stays, so "CoM 5" becomes "COM 5". Other answers
// keep their case, because Linux device names depend on it.
TEST(PortPrompt, InterpretsAnswers) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"5", "COM5"},
      {"com5", "COM5"},
      {"COM5", "COM5"},
      {"  12 \r", "COM12"},
      {"CoM 5", "COM 5"},
      {"ttyUSB0", "ttyUSB0"},
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},
      {"", ""},
      {"5a", "5a"},
  };
  for (const auto& [typed, expected] : cases) {
    EXPECT_EQ(interpret_port_answer(typed), expected) << "typed '" << typed << "'";
  }
}

// An answer matches the full listed name or its last path component, ignoring case, and the result
// is the name as listed. A mere ending such as "USB0" is not enough.
TEST(PortPrompt, MatchesListedNames) {
  const std::vector<std::string> windows = {"COM3", "COM5"};
  const std::vector<std::string> linux_ports = {"/dev/ttyS0", "/dev/ttyUSB0"};
  EXPECT_EQ(match_listed_port("COM5", windows), "COM5");
  EXPECT_EQ(match_listed_port("COM 5", windows), std::nullopt);
  EXPECT_EQ(match_listed_port("COM6", windows), std::nullopt);
  EXPECT_EQ(match_listed_port("ttyUSB0", linux_ports), "/dev/ttyUSB0");
  EXPECT_EQ(match_listed_port("TTYusb0", linux_ports), "/dev/ttyUSB0");
  EXPECT_EQ(match_listed_port("/dev/ttyS0", linux_ports), "/dev/ttyS0");
  EXPECT_EQ(match_listed_port("USB0", linux_ports), std::nullopt);
}

// "COM 5" and "9", read as COM9, are not in the list and lead to a new question. "com5" is read as
// COM5 and matches without regard to case, and the listed form "com5" is returned.
TEST(PortPrompt, AsksUntilAListedNameIsGiven) {
  std::istringstream in("COM 5\n9\ncom5\n");
  std::ostringstream out;
  EXPECT_EQ(select_com_port({"COM3", "com5"}, in, out), "com5");
  // The echo shows the answer as interpreted, not the listed name, so the last line says COM5
  // while the function returns "com5".
  EXPECT_EQ(out.str(),
            "Select COM port (COM3, com5): Selected COM port: COM 5\n\n"
            "Invalid COM port selection. Please try again.\n\n"
            "Select COM port (COM3, com5): Selected COM port: COM9\n\n"
            "Invalid COM port selection. Please try again.\n\n"
            "Select COM port (COM3, com5): Selected COM port: COM5\n\n");
}

TEST(PortPrompt, DigitsSelectAListedComPortInItsListedForm) {
  for (const char* typed : {"5\n", "com5\n", "COM5\n"}) {
    std::istringstream in(typed);
    std::ostringstream out;
    EXPECT_EQ(select_com_port({"COM5"}, in, out), "COM5") << typed;
  }
}

// After one refused answer the input is exhausted. The exception ends the loop, which could
// otherwise repeat the question forever.
TEST(PortPrompt, EndOfInputStopsAsking) {
  std::istringstream in("nope\n");
  std::ostringstream out;
  EXPECT_THROW(select_com_port({}, in, out), PortPromptClosed);
  EXPECT_NE(out.str().find("Select COM port (none found): "), std::string::npos);
}

TEST(ResolvePort, Cases) {
  ListedPorts two({port("/dev/ttyS0", "ttyS0", std::nullopt, "LOCATION=pnp-00:05"),
                   port("/dev/ttyUSB0", "USB Serial (CH340 serial converter)", "QinHeng",
                        "USB VID:PID=1A86:7523")});
  ListedPorts none({});
  // Left empty on purpose: a call that wrongly asked a question would run into the end of the
  // input and throw.
  std::istringstream no_input;
  std::ostringstream out;

  EXPECT_EQ(resolve_port(two, std::string("auto"), no_input, out), "/dev/ttyUSB0");
  EXPECT_EQ(resolve_port(two, std::string("AUTO"), no_input, out), "/dev/ttyUSB0");
  // A named port is taken as given, present or not, without listing.
  const int calls_before = two.calls;
  EXPECT_EQ(resolve_port(two, std::string("/dev/ttyNOPE9"), no_input, out), "/dev/ttyNOPE9");
  EXPECT_EQ(two.calls, calls_before);
  // Neither detection nor a named port prints anything; the output belongs to the interactive
  // path.
  EXPECT_TRUE(out.str().empty());

  EXPECT_THROW(resolve_port(none, std::string("Auto"), no_input, out), NoPortsError);
  EXPECT_THROW(resolve_port(none, std::nullopt, no_input, out), NoPortsError);
  // EXPECT_THROW cannot look at the message, so the call is repeated to compare its text. That it
  // throws is checked just above.
  try {
    resolve_port(none, std::nullopt, no_input, out);
  } catch (const NoPortsError& error) {
    EXPECT_STREQ(error.what(), "No COM devices found.");
  }
}

// The list is printed before the question, with "None" for an absent hardware id. The short answer
// "ttyUSB0" is echoed as typed but returned as the full listed path.
TEST(ResolvePort, WithoutRequestListsThenPrompts) {
  ListedPorts two({port("/dev/ttyS0", "ttyS0", std::nullopt, std::nullopt),
                   port("/dev/ttyUSB0", "USB Serial", "QinHeng", "USB VID:PID=1A86:7523")});
  std::istringstream in("ttyUSB0\n");
  std::ostringstream out;
  EXPECT_EQ(resolve_port(two, std::nullopt, in, out), "/dev/ttyUSB0");
  EXPECT_EQ(out.str(),
            "Device: /dev/ttyS0\n  Description: ttyS0\n  HWID: None\n\n"
            "Device: /dev/ttyUSB0\n  Description: USB Serial\n  HWID: USB VID:PID=1A86:7523\n\n"
            "Select COM port (/dev/ttyS0, /dev/ttyUSB0): Selected COM port: ttyUSB0\n\n");
}

// An empty string must not be taken for a port name, which would be returned without a look at the
// list.
TEST(ResolvePort, EmptyRequestCountsAsNone) {
  ListedPorts none({});
  std::istringstream in;
  std::ostringstream out;
  EXPECT_THROW(resolve_port(none, std::string(), in, out), NoPortsError);
}

TEST(PortPresence, ListedLinkedOrOnDisk) {
  const auto dir =
      std::filesystem::temp_directory_path() /
      ("pelorin-presence-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::create_directories(dir);
  const auto target = dir / "ttyFAKE0";
  std::ofstream(target) << "";
  const auto link = dir / "by-id-board";
  std::filesystem::create_symlink(target, link);

  const std::vector<PortInfo> listed = {port("COM3"), port(target.string())};
  EXPECT_TRUE(port_is_present("com3", listed));
  // The link is not in the list itself; it counts because it leads to a port that is.
  EXPECT_TRUE(port_is_present(link.string(), listed));
  EXPECT_FALSE(port_is_present("COM9", listed));
  EXPECT_FALSE(port_is_present((dir / "gone").string(), listed));
  // The order matters: once the target is gone the link still exists but leads nowhere, and the
  // next check needs that state, as after unplugging a board.
  std::filesystem::remove(target);
  EXPECT_FALSE(port_is_present(link.string(), {port("COM3")}));
  std::filesystem::remove_all(dir);
}

TEST(PortPresence, AvailableList) {
  EXPECT_EQ(format_available_ports({}), "none");
  EXPECT_EQ(format_available_ports({port("COM3")}), "['COM3']");
  EXPECT_EQ(format_available_ports({port("COM3"), port("COM4")}), "['COM3', 'COM4']");
}

TEST(OpenSerial, MissingPortFailsWithSerialError) {
  EXPECT_THROW(open_serial("/nonexistent/pelorin-port"), platform::SerialError);
}

// The path exists and can be read, so the refusal has to come from the file not being a serial
// device. It gives the same error type as a missing path.
TEST(OpenSerial, PlainFileIsNoPort) {
  const auto path = std::filesystem::temp_directory_path() / "pelorin-not-a-tty.txt";
  std::ofstream(path) << "hello\n";
  EXPECT_THROW(open_serial(path.string()), platform::SerialError);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace pelorin
