#include "listener/link/serial_ports.h"

#include <algorithm>
#include <filesystem>
#include <istream>
#include <ostream>
#include <system_error>

#include "common/number_text.h"
#include "common/text.h"

namespace pelorin {
namespace {

constexpr std::string_view DEV_PREFIX = "/dev/";

// The text is lower-cased because the keywords are lower case and the search for them is
// case-sensitive. An absent field adds just its separating space.
std::string search_text(const platform::PortInfo& port) {
  std::string joined = port.device;
  for (const auto* part : {&port.description, &port.manufacturer, &port.hwid}) {
    joined += ' ';
    joined += part->value_or("");
  }
  return to_lower_ascii(joined);
}

// Follows symbolic links to the real path. A name that doesn't exist or can't be resolved gives an
// empty path instead of an exception, so callers must test for empty before comparing.
std::filesystem::path resolved(const std::string& name) {
  std::error_code error;
  auto path = std::filesystem::canonical(name, error);
  return error ? std::filesystem::path() : path;
}

}  // namespace

std::vector<platform::PortInfo> list_com_ports(platform::PortEnumerator* enumerator) {
  if (enumerator != nullptr) {
    return enumerator->list_ports();
  }
  return platform::make_port_enumerator()->list_ports();
}

std::optional<std::string> choose_esp32_port(const std::vector<platform::PortInfo>& ports) {
  // Ports form the outer loop, so a first port matching "wch" wins over a second one matching
  // "esp32", although "esp32" stands earlier in the keyword table.
  for (const auto& port : ports) {
    const std::string text = search_text(port);
    for (auto keyword : ESP32_PORT_KEYWORDS) {
      if (text.find(keyword) != std::string::npos) {
        return port.device;
      }
    }
  }
  for (const auto& port : ports) {
    // A port whose USB state is unknown still qualifies; one explicitly marked as not USB is
    // passed over.
    if (port.usb.value_or(true)) {
      return port.device;
    }
  }
  return std::nullopt;
}

std::optional<std::string> auto_detect_esp32_port(platform::PortEnumerator* enumerator) {
  return choose_esp32_port(list_com_ports(enumerator));
}

std::unique_ptr<platform::SerialPort> open_serial(const std::string& port_name,
                                                  std::optional<int> baud,
                                                  std::optional<double> timeout) {
  const int rate = (baud && *baud != 0) ? *baud : BAUD_RATE;
  // Unlike a baud of 0, a timeout of 0 is passed on as given.
  const double read_timeout = timeout.value_or(SERIAL_TIMEOUT_SECONDS);
  return platform::open_serial_port(port_name, rate, read_timeout);
}

std::string interpret_port_answer(std::string_view answer) {
  std::string text(trim_ascii(answer));
  const bool digits_only =
      !text.empty() &&
      std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
  if (digits_only) {
    return "COM" + text;
  }
  std::string upper_text = to_upper_ascii(text);
  if (upper_text.rfind("COM", 0) == 0) {
    return upper_text;
  }
  return text;
}

std::optional<std::string> match_listed_port(const std::string& interpreted,
                                             const std::vector<std::string>& port_list) {
  for (const auto& name : port_list) {
    // With the prefix cut from this view, "ttyusb0" picks "/dev/ttyUSB0"; the full listed name is
    // what gets returned.
    std::string_view short_name = name;
    if (short_name.rfind(DEV_PREFIX, 0) == 0) {
      short_name.remove_prefix(DEV_PREFIX.size());
    }
    if (equals_ci(interpreted, name) || equals_ci(interpreted, short_name)) {
      return name;
    }
  }
  return std::nullopt;
}

namespace {

// The prompt's own words: the COM wording keeps the customary texts, the serial-port wording
// numbers the list and says what it accepts.
std::string port_choices(const std::vector<std::string>& port_list) {
  std::string names;
  for (std::size_t i = 0; i < port_list.size(); ++i) {
    names += (i == 0 ? "" : ", ");
    if constexpr (!PORTS_ARE_COM) {
      names += std::to_string(i + 1) + ": ";
    }
    names += port_list[i];
  }
  return names.empty() ? "none found" : names;
}

std::string refusal_text(const std::vector<std::string>& port_list) {
  if constexpr (PORTS_ARE_COM) {
    return "Invalid COM port selection. Please try again.";
  }
  // Without this case an empty list would ask for a number from 1 to 0.
  if (port_list.empty()) {
    return "Invalid serial port selection: no serial port is listed.";
  }
  return "Invalid serial port selection: type a number from 1 to " +
         std::to_string(port_list.size()) + " or a listed name.";
}

// A number of the shown list (1-based), or absent.
std::optional<std::string> listed_by_number(const std::string& answer,
                                            const std::vector<std::string>& port_list) {
  const std::optional<std::size_t> number = parse_int<std::size_t>(answer);
  // Zero must be refused before the subtraction below, where an unsigned 0 - 1 would wrap to a
  // huge index.
  if (!number || *number < 1 || *number > port_list.size()) {
    return std::nullopt;
  }
  return port_list[*number - 1];
}

}  // namespace

std::string select_com_port(const std::vector<std::string>& port_list, std::istream& in,
                            std::ostream& out) {
  const std::string prompt = std::string(port_text("Select COM port (", "Select serial port (")) +
                             port_choices(port_list) + "): ";
  for (;;) {
    out << prompt << std::flush;
    std::string answer;
    // Leaving by exception matters here: once the input has ended every further read fails too,
    // and the loop would print the prompt forever.
    if (!std::getline(in, answer)) {
      out << '\n' << std::flush;
      throw PortPromptClosed();
    }
    std::optional<std::string> match;
    if constexpr (PORTS_ARE_COM) {
      const std::string selected = interpret_port_answer(answer);
      out << "Selected COM port: " << selected << "\n\n" << std::flush;
      match = match_listed_port(selected, port_list);
    } else {
      const std::string typed(trim_ascii(answer));
      // The list number is tried first, so an answer of "2" means the second entry before it can
      // mean a port name.
      match = listed_by_number(typed, port_list);
      if (!match && !typed.empty()) {
        match = match_listed_port(typed, port_list);
      }
      if (match) {
        out << "Selected serial port: " << *match << "\n\n" << std::flush;
      }
    }
    if (match) {
      return *match;
    }
    out << refusal_text(port_list) << "\n\n" << std::flush;
  }
}

// resolve_port decides by this same test, so an announcement based on it can't disagree with what
// is then done.
bool resolve_port_lists_ports(const std::optional<std::string>& requested_port) {
  return !requested_port || requested_port->empty() || equals_ci(*requested_port, "AUTO");
}

std::string resolve_port(platform::PortEnumerator& serial_module,
                         const std::optional<std::string>& requested_port, std::istream& in,
                         std::ostream& out) {
  const bool requested = requested_port.has_value() && !requested_port->empty();
  if (requested && !resolve_port_lists_ports(requested_port)) {
    // The name is returned without enumerating, so a port that is absent just now is accepted
    // here.
    return *requested_port;
  }
  const auto ports = list_com_ports(&serial_module);
  if (ports.empty()) {
    throw NoPortsError();
  }
  // Any other name has already returned, so a request that gets this far is "AUTO".
  if (requested) {
    if (auto port = choose_esp32_port(ports)) {
      return *port;
    }
    throw NoPortsError("No USB serial device found (present: " + format_available_ports(ports) +
                       "); a built-in serial port is used only when named with --port.");
  }
  // Collected in the order printed, so numbers in the prompt follow the same order as the details
  // above it.
  std::vector<std::string> names;
  for (const auto& port : ports) {
    out << "Device: " << port.device << '\n'
        << "  Description: " << port.description.value_or("None") << '\n'
        << "  HWID: " << port.hwid.value_or("None") << "\n\n";
    names.push_back(port.device);
  }
  out << std::flush;
  return select_com_port(names, in, out);
}

bool port_is_present(const std::string& port_name, const std::vector<platform::PortInfo>& ports) {
  const auto target = resolved(port_name);
  for (const auto& port : ports) {
    if (equals_ci(port.device, port_name)) {
      return true;
    }
    // Two unresolvable names both give an empty path and would compare equal; the empty test keeps
    // a missing port from matching another that can't be resolved.
    if (!target.empty() && resolved(port.device) == target) {
      return true;
    }
  }
  return !target.empty();
}

std::string format_available_ports(const std::vector<platform::PortInfo>& ports) {
  if (ports.empty()) {
    return "none";
  }
  std::string text = "[";
  for (const auto& port : ports) {
    // The length is 1 while the text holds just the opening bracket, so the first name gets no
    // comma.
    text += (text.size() > 1 ? ", '" : "'") + port.device + "'";
  }
  return text + "]";
}

}  // namespace pelorin
