#pragma once

#include <array>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/port_words.h"
#include "platform/serial_port.h"

namespace pelorin {

inline constexpr int BAUD_RATE = 460800;
inline constexpr double SERIAL_TIMEOUT_SECONDS = 0.02;

// Texts that mark a USB-serial bridge of an ESP32 board; any match counts, port order decides.
inline constexpr std::array<std::string_view, 11> ESP32_PORT_KEYWORDS = {
    "ch340", "ch341",      "cp210",        "cp2102", "cp2104",         "ftdi",
    "esp32", "usb-serial", "silicon labs", "wch",    "usb serial port"};

inline constexpr std::string_view PORT_LISTING_TEXT =
    port_text("Listing COM ports devices...", "Listing serial port devices...");
inline constexpr std::string_view NO_PORTS_TEXT =
    port_text("No COM devices found.", "No serial devices found.");

// No port can be chosen (none exists, or automatic detection found none where a board could
// be); the console daemon ends with status 1.
class NoPortsError : public std::runtime_error {
 public:
  NoPortsError() : std::runtime_error(std::string(NO_PORTS_TEXT)) {}
  explicit NoPortsError(const std::string& text) : std::runtime_error(text) {}
};

// The console ended before a port was chosen at the prompt.
class PortPromptClosed : public std::runtime_error {
 public:
  PortPromptClosed() : std::runtime_error("No port chosen: the console input ended.") {}
};

// The serial ports present, in enumeration order. Uses the platform enumerator when none is
// given. A failing enumeration propagates.
std::vector<platform::PortInfo> list_com_ports(platform::PortEnumerator* enumerator = nullptr);

// The device of the first port whose texts hold a keyword, else of the first port that may be on
// USB (a port known to be a built-in UART is used only when it is named); absent when there is
// no such port.
std::optional<std::string> choose_esp32_port(const std::vector<platform::PortInfo>& ports);

// choose_esp32_port over the ports present.
std::optional<std::string> auto_detect_esp32_port(platform::PortEnumerator* enumerator = nullptr);

// Opens the port with the link's settings. A baud of 0 or none means BAUD_RATE; no timeout
// means SERIAL_TIMEOUT_SECONDS. A failed open throws platform::SerialOpenError (a refused open
// for lack of rights names the dialout group).
std::unique_ptr<platform::SerialPort> open_serial(const std::string& port_name,
                                                  std::optional<int> baud = std::nullopt,
                                                  std::optional<double> timeout = std::nullopt);

// What a typed answer at the port prompt stands for: digits alone become "COM" and the digits,
// a text starting with "com" in any case becomes upper case, anything else stays.
std::string interpret_port_answer(std::string_view answer);

// The listed name that the interpreted answer picks (ignoring case; a listed "/dev/" device also
// matches without that prefix), or absent.
std::optional<std::string> match_listed_port(const std::string& interpreted,
                                             const std::vector<std::string>& port_list);

// Asks on the console until one of the listed names is given and returns it as listed. Where
// ports are COM ports, digits name a COM port; elsewhere the prompt numbers the list and a
// number picks from it. Throws PortPromptClosed when the input ends.
std::string select_com_port(const std::vector<std::string>& port_list, std::istream& in,
                            std::ostream& out);

// Whether resolve_port lists the ports for this request (none, or "AUTO"), so that the daemon
// announces the listing only then.
bool resolve_port_lists_ports(const std::optional<std::string>& requested_port);

// The console daemon's port: "AUTO" (any case) detects it, another name is taken as given,
// none lists the ports and asks. Throws NoPortsError when there is no port to choose from.
std::string resolve_port(platform::PortEnumerator& serial_module,
                         const std::optional<std::string>& requested_port, std::istream& in,
                         std::ostream& out);

// Whether a chosen port name is among the listed ports: by name ignoring case, by the device it
// links to, or, for ports that are never enumerated (pseudo-terminals), by existing on disk.
bool port_is_present(const std::string& port_name, const std::vector<platform::PortInfo>& ports);

// The present names as a bracketed list of quoted names, such as ['COM3', 'COM4'], or "none".
std::string format_available_ports(const std::vector<platform::PortInfo>& ports);

}  // namespace pelorin
