/*
 * Checks how a serial port is chosen, asked for, looked up and opened, using port lists made up in
 * the tests instead of the machine's own. Fake enumerators supply the ports and string streams
 * stand in for the console, so a test can compare both the returned name and the exact text
 * printed. The automatic choice, the reading of a typed answer and the match against listed names
 * are tested alone first; the ResolvePort tests then run them together. Expected texts depend on
 * whether the build calls ports COM ports, so they are picked with words(), PORTS_ARE_COM or
 * _WIN32. The presence and plain-file tests create real files in the temporary directory and
 * remove them at the end.
 */
#include "listener/link/serial_ports.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/port_words.h"

namespace pelorin {
namespace {

using platform::PortInfo;

// Gives the same list at each call and counts the calls, so a test can tell whether the code under
// test listed the ports at all.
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

// Fails each listing, which must stay distinct from an empty list: that one gives no port or
// NoPortsError, this one SerialError.
class FailingEnumerator : public platform::PortEnumerator {
 public:
  std::vector<PortInfo> list_ports() override { throw platform::SerialError("udev is gone"); }
};

// Texts left out stay nullopt, which is not the same as an empty string; the cases below use both.
// The usb flag has three states: true, false, and nullopt for an enumerator that cannot tell the
// bus.
PortInfo port(std::string device, std::optional<std::string> description = std::nullopt,
              std::optional<std::string> manufacturer = std::nullopt,
              std::optional<std::string> hwid = std::nullopt,
              std::optional<bool> usb = std::nullopt) {
  return PortInfo{std::move(device), std::move(description), std::move(manufacturer),
                  std::move(hwid), usb};
}

// A port as the Linux enumerator lists it, which knows whether a port sits on USB.
PortInfo usb_port(std::string device, std::optional<std::string> description = std::nullopt) {
  return port(std::move(device), std::move(description), std::nullopt, std::nullopt, true);
}
// The description is the part after the last slash, so "/dev/ttyS0" gives "ttyS0". In a name
// without a slash, rfind returns npos, npos + 1 wraps to 0 and the whole name is kept. The false
// at the end is what marks the port as not on USB.
PortInfo built_in_port(const std::string& device) {
  return port(device, device.substr(device.rfind('/') + 1), std::nullopt, "LOCATION=pnp-00:05",
              false);
}

// Returns a std::string so that the result can be joined to other text with +, as the listing test
// does.
std::string words(std::string_view windows_text, std::string_view other_text) {
  return std::string(port_text(windows_text, other_text));
}

// An expected value of nullopt means that no port may be chosen.
struct DetectCase {
  const char* name;
  std::vector<PortInfo> ports;
  std::optional<std::string> expected;
};

TEST(AutoDetect, ChoosesFirstPortMatchingAnyKeyword) {
  // Ports are tried in list order, so COM3 wins although COM4 matches too. Without a match the
  // first port is taken, passing over those whose usb flag is false: two UARTs followed by ttyACM0
  // give ttyACM0. An unset flag does not rule a port out, so COM1 is chosen before the USB port
  // COM4.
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
      // No board can sit on a built-in UART: without a keyword match only USB ports count.
      {"built-in UART only: none", {built_in_port("/dev/ttyS0")}, std::nullopt},
      {"nothing matches: first USB port, not the UART before it",
       {built_in_port("/dev/ttyS0"), built_in_port("/dev/ttyS1"),
        usb_port("/dev/ttyACM0", "USB JTAG/serial debug unit"), usb_port("/dev/ttyACM1")},
       "/dev/ttyACM0"},
      {"a keyword match still comes first",
       {usb_port("/dev/ttyACM0", "Generic"), usb_port("/dev/ttyUSB0", "USB Serial (CH340)")},
       "/dev/ttyUSB0"},
      {"an enumerator that cannot tell the bus: first port",
       {port("COM1", "Communications Port"), usb_port("COM4", "Generic")},
       "COM1"},
  };
  for (const auto& c : cases) {
    ListedPorts ports(c.ports);
    // All rows share this line, so the case name is what tells a failing row from the others.
    EXPECT_EQ(auto_detect_esp32_port(&ports), c.expected) << c.name;
  }
}

TEST(AutoDetect, EnumerationFailurePropagates) {
  FailingEnumerator failing;
  EXPECT_THROW(auto_detect_esp32_port(&failing), platform::SerialError);
  EXPECT_THROW(list_com_ports(&failing), platform::SerialError);
}

// Outer blanks and the carriage return go first. Digits alone then get the COM prefix, so "  12
// \r" becomes "COM12", while "5a" is not all digits and stays as typed. A leading "com" is put in
// capitals but an inner space is kept, so "CoM 5" becomes "COM 5", which the next test shows
// matches no listed COM5.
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

// An answer matches a whole listed name or its part after the last slash, with case ignored, and
// the listed spelling is returned. "USB0" is only the tail of "ttyUSB0", so it is refused.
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

TEST(PortPrompt, AsksUntilAListedNameIsGiven) {
  // One refused name, one refused number, then a match. The 9 becomes COM9 where ports are COM
  // ports; elsewhere it is a position outside 1 to 2.
  std::istringstream in("COM 5\n9\ncom5\n");
  std::ostringstream out;
  EXPECT_EQ(select_com_port({"COM3", "com5"}, in, out), "com5");
  // The COM wording echoes the interpreted answer before it is checked, so refused names appear as
  // selected too. The other wording echoes only an accepted port, in its listed form.
  if constexpr (PORTS_ARE_COM) {
    EXPECT_EQ(out.str(),
              "Select COM port (COM3, com5): Selected COM port: COM 5\n\n"
              "Invalid COM port selection. Please try again.\n\n"
              "Select COM port (COM3, com5): Selected COM port: COM9\n\n"
              "Invalid COM port selection. Please try again.\n\n"
              "Select COM port (COM3, com5): Selected COM port: COM5\n\n");
  } else {
    // Numbers count in the shown list, and a refusal says what is accepted.
    const std::string invalid =
        "Invalid serial port selection: type a number from 1 to 2 or a listed name.\n\n";
    EXPECT_EQ(out.str(), "Select serial port (1: COM3, 2: com5): " + invalid +
                             "Select serial port (1: COM3, 2: com5): " + invalid +
                             "Select serial port (1: COM3, 2: com5): "
                             "Selected serial port: com5\n\n");
  }
}

// Digits are COM port numbers only where ports are COM ports; elsewhere they pick from the list.
#ifdef _WIN32
TEST(PortPrompt, DigitsSelectAListedComPortInItsListedForm) {
  for (const char* typed : {"5\n", "com5\n", "COM5\n"}) {
    std::istringstream in(typed);
    std::ostringstream out;
    EXPECT_EQ(select_com_port({"COM5"}, in, out), "COM5") << typed;
  }
}

#else
// Positions count from 1, so " 2 " gives the second entry, and the "\r" that a CRLF line leaves
// behind does not spoil a number. Names are still accepted beside numbers.
TEST(PortPrompt, NumbersPickFromTheShownList) {
  const std::vector<std::string> listed = {"/dev/ttyS0", "/dev/ttyUSB0", "/dev/ttyACM0"};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1", "/dev/ttyS0"},         {" 2 ", "/dev/ttyUSB0"},      {"3\r", "/dev/ttyACM0"},
      {"ttyusb0", "/dev/ttyUSB0"}, {"/dev/ttyS0", "/dev/ttyS0"},
  };
  for (const auto& [typed, expected] : cases) {
    std::istringstream in(typed + "\n");
    std::ostringstream out;
    EXPECT_EQ(select_com_port(listed, in, out), expected) << "typed '" << typed << "'";
    // The newline closes the searched text, so an echo that merely starts with the expected name
    // does not pass.
    EXPECT_NE(out.str().find("Selected serial port: " + expected + "\n"), std::string::npos)
        << out.str();
  }
}

// The COM wording keeps its own texts.
TEST(PortPrompt, RefusedAnswersSayWhatIsAccepted) {
  // Empty, out of the list's range, a COM name and a name not listed: each refused with the hint.
  std::istringstream in("\n0\n4\nCOM1\nttyUSB9\n2\n");
  std::ostringstream out;
  EXPECT_EQ(select_com_port({"/dev/ttyS0", "/dev/ttyUSB0", "/dev/ttyACM0"}, in, out),
            "/dev/ttyUSB0");
  const std::string text = out.str();
  const std::string hint =
      "Invalid serial port selection: type a number from 1 to 3 or a listed name.\n\n";
  std::size_t hints = 0;
  for (auto at = text.find(hint); at != std::string::npos; at = text.find(hint, at + 1)) {
    ++hints;
  }
  // Six lines are typed: the first five are refused and the sixth, 2, picks /dev/ttyUSB0.
  EXPECT_EQ(hints, 5u) << text;
  EXPECT_NE(text.find("Select serial port (1: /dev/ttyS0, 2: /dev/ttyUSB0, 3: /dev/ttyACM0): "),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Selected serial port: COM1"), std::string::npos) << text;
}
#endif

TEST(PortPrompt, EndOfInputStopsAsking) {
  // The only answer is refused because nothing is listed. The input then ends, and the prompt must
  // throw instead of asking forever.
  std::istringstream in("nope\n");
  std::ostringstream out;
  EXPECT_THROW(select_com_port({}, in, out), PortPromptClosed);
  EXPECT_NE(
      out.str().find(words("Select COM port (none found): ", "Select serial port (none found): ")),
      std::string::npos)
      << out.str();
}

TEST(ResolvePort, Cases) {
  ListedPorts two({port("/dev/ttyS0", "ttyS0", std::nullopt, "LOCATION=pnp-00:05"),
                   port("/dev/ttyUSB0", "USB Serial (CH340 serial converter)", "QinHeng",
                        "USB VID:PID=1A86:7523")});
  ListedPorts none({});
  // Empty on purpose: a call that prompted would meet the end of input and throw PortPromptClosed
  // instead of giving the expected result.
  std::istringstream no_input;
  std::ostringstream out;

  EXPECT_EQ(resolve_port(two, std::string("auto"), no_input, out), "/dev/ttyUSB0");
  EXPECT_EQ(resolve_port(two, std::string("AUTO"), no_input, out), "/dev/ttyUSB0");
  // A named port is taken as given, present or not, without listing.
  const int calls_before = two.calls;
  EXPECT_EQ(resolve_port(two, std::string("/dev/ttyNOPE9"), no_input, out), "/dev/ttyNOPE9");
  EXPECT_EQ(two.calls, calls_before);
  EXPECT_TRUE(out.str().empty());

  EXPECT_THROW(resolve_port(none, std::string("Auto"), no_input, out), NoPortsError);
  EXPECT_THROW(resolve_port(none, std::nullopt, no_input, out), NoPortsError);
  // That the call throws is already asserted just above; this block only looks at the message.
  try {
    resolve_port(none, std::nullopt, no_input, out);
  } catch (const NoPortsError& error) {
    EXPECT_EQ(error.what(), words("No COM devices found.", "No serial devices found."));
  }
}

TEST(ResolvePort, AutoWithOnlyABuiltInUartChoosesNone) {
  ListedPorts uart({built_in_port("/dev/ttyS0")});
  std::istringstream no_input;
  std::ostringstream out;
  try {
    const auto chosen = resolve_port(uart, std::string("AUTO"), no_input, out);
    // Reached only if a port was chosen; without it the test would pass when nothing is thrown.
    ADD_FAILURE() << "AUTO chose " << chosen;
  } catch (const NoPortsError& error) {
    // Not "no devices": the UART is there, and the text says how to use it anyway.
    const std::string text = error.what();
    EXPECT_EQ(text,
              "No USB serial device found (present: ['/dev/ttyS0']); a built-in serial port is "
              "used only when named with --port.");
  }
  // Named, it is used as given.
  EXPECT_EQ(resolve_port(uart, std::string("/dev/ttyS0"), no_input, out), "/dev/ttyS0");
}

// The answers agree with what resolve_port does in the tests around this one: no request, an empty
// one and auto in either case look at the list, while a named port does not.
TEST(ResolvePort, OnlyListingRequestsPrintTheListingLine) {
  EXPECT_TRUE(resolve_port_lists_ports(std::nullopt));
  EXPECT_TRUE(resolve_port_lists_ports(std::string()));
  EXPECT_TRUE(resolve_port_lists_ports(std::string("auto")));
  EXPECT_TRUE(resolve_port_lists_ports(std::string("AUTO")));
  EXPECT_FALSE(resolve_port_lists_ports(std::string("/dev/ttyUSB0")));
  EXPECT_FALSE(resolve_port_lists_ports(std::string("COM5")));
  EXPECT_EQ(PORT_LISTING_TEXT,
            words("Listing COM ports devices...", "Listing serial port devices..."));
}

TEST(ResolvePort, WithoutRequestListsThenPrompts) {
  ListedPorts two({port("/dev/ttyS0", "ttyS0", std::nullopt, std::nullopt),
                   port("/dev/ttyUSB0", "USB Serial", "QinHeng", "USB VID:PID=1A86:7523")});
  std::istringstream in("ttyUSB0\n");
  std::ostringstream out;
  EXPECT_EQ(resolve_port(two, std::nullopt, in, out), "/dev/ttyUSB0");
  // A missing hwid is printed as "None", and the manufacturer is not shown even when it is known,
  // as for the second port.
  const std::string listing =
      "Device: /dev/ttyS0\n  Description: ttyS0\n  HWID: None\n\n"
      "Device: /dev/ttyUSB0\n  Description: USB Serial\n  HWID: USB VID:PID=1A86:7523\n\n";
  EXPECT_EQ(out.str(), listing + words("Select COM port (/dev/ttyS0, /dev/ttyUSB0): "
                                       "Selected COM port: ttyUSB0\n\n",
                                       "Select serial port (1: /dev/ttyS0, 2: /dev/ttyUSB0): "
                                       "Selected serial port: /dev/ttyUSB0\n\n"));
}

TEST(ResolvePort, EmptyRequestCountsAsNone) {
  ListedPorts none({});
  std::istringstream in;
  std::ostringstream out;
  // With no ports the error comes before any prompt, since the empty input would otherwise give
  // PortPromptClosed. An empty string taken as a port name would not throw here at all.
  EXPECT_THROW(resolve_port(none, std::string(), in, out), NoPortsError);
}

TEST(PortPresence, ListedLinkedOrOnDisk) {
  const auto dir =
      std::filesystem::temp_directory_path() /
      ("pelorin-presence-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::create_directories(dir);
  const auto target = dir / "ttyFAKE0";
  // The unnamed stream creates the file and closes it at the end of the statement, so the target
  // exists before the link is made.
  std::ofstream(target) << "";
  const auto link = dir / "by-id-board";
  std::filesystem::create_symlink(target, link);

  const std::vector<PortInfo> listed = {port("COM3"), port(target.string())};
  EXPECT_TRUE(port_is_present("com3", listed));
  EXPECT_TRUE(port_is_present(link.string(), listed));
  EXPECT_FALSE(port_is_present("COM9", listed));
  EXPECT_FALSE(port_is_present((dir / "gone").string(), listed));
  // The link itself remains but now leads nowhere, so a check that looked only at the link's own
  // entry would still call the port present.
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
  EXPECT_THROW(open_serial("/nonexistent/pelorin-port"), platform::SerialOpenError);
}

TEST(OpenSerial, PlainFileIsNoPort) {
  const auto path = std::filesystem::temp_directory_path() / "pelorin-not-a-tty.txt";
  // The file exists and is closed before the open, so the refusal must come from its not being a
  // serial port, unlike the missing path above.
  std::ofstream(path) << "hello\n";
  EXPECT_THROW(open_serial(path.string()), platform::SerialError);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace pelorin
