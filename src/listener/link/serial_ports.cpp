#include "listener/link/serial_ports.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <istream>
#include <ostream>
#include <system_error>
#include "common/text.h"

namespace pelorin {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

std::string strip(std::string_view text) {
  return std::string(trim_ascii(text));
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lower(a) == lower(b);
}

constexpr std::string_view DEV_PREFIX = "/dev/";

std::string search_text(const platform::PortInfo& port) {
  std::string joined = port.device;
  for (const auto* part : {&port.description, &port.manufacturer, &port.hwid}) {
    joined += ' ';
    joined += part->value_or("");
  }
  return lower(joined);
}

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

std::optional<std::string> auto_detect_esp32_port(platform::PortEnumerator* enumerator) {
  const auto ports = list_com_ports(enumerator);
  if (ports.empty()) {
    return std::nullopt;
  }
  for (const auto& port : ports) {
    const std::string text = search_text(port);
    for (auto keyword : ESP32_PORT_KEYWORDS) {
      if (text.find(keyword) != std::string::npos) {
        return port.device;
      }
    }
  }
  return ports.front().device;
}

std::unique_ptr<platform::SerialPort> open_serial(const std::string& port_name,
                                                  std::optional<int> baud,
                                                  std::optional<double> timeout) {
  const int rate = (baud && *baud != 0) ? *baud : BAUD_RATE;
  const double read_timeout = timeout.value_or(SERIAL_TIMEOUT_SECONDS);
  return platform::open_serial_port(port_name, rate, read_timeout);
}

std::string interpret_port_answer(std::string_view answer) {
  const std::string text = strip(answer);
  const bool digits_only =
      !text.empty() &&
      std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
  if (digits_only) {
    return "COM" + text;
  }
  const std::string upper_text = upper(text);
  if (upper_text.rfind("COM", 0) == 0) {
    return upper_text;
  }
  return text;
}

std::optional<std::string> match_listed_port(const std::string& interpreted,
                                             const std::vector<std::string>& port_list) {
  for (const auto& name : port_list) {
    std::string_view short_name = name;
    if (short_name.rfind(DEV_PREFIX, 0) == 0) {
      short_name.remove_prefix(DEV_PREFIX.size());
    }
    if (equal_ignoring_case(interpreted, name) || equal_ignoring_case(interpreted, short_name)) {
      return name;
    }
  }
  return std::nullopt;
}

std::string select_com_port(const std::vector<std::string>& port_list, std::istream& in,
                            std::ostream& out) {
  std::string names;
  for (const auto& name : port_list) {
    names += (names.empty() ? "" : ", ") + name;
  }
  if (names.empty()) {
    names = "none found";
  }
  for (;;) {
    out << "Select COM port (" << names << "): " << std::flush;
    std::string answer;
    if (!std::getline(in, answer)) {
      out << '\n' << std::flush;
      throw PortPromptClosed();
    }
    const std::string selected = interpret_port_answer(answer);
    out << "Selected COM port: " << selected << "\n\n" << std::flush;
    if (auto match = match_listed_port(selected, port_list)) {
      return *match;
    }
    out << "Invalid COM port selection. Please try again.\n\n" << std::flush;
  }
}

std::string resolve_port(platform::PortEnumerator& serial_module,
                         const std::optional<std::string>& requested_port, std::istream& in,
                         std::ostream& out) {
  const bool requested = requested_port.has_value() && !requested_port->empty();
  if (requested && equal_ignoring_case(*requested_port, "AUTO")) {
    if (auto port = auto_detect_esp32_port(&serial_module)) {
      return *port;
    }
    throw NoPortsError();
  }
  if (requested) {
    return *requested_port;
  }
  const auto ports = list_com_ports(&serial_module);
  if (ports.empty()) {
    throw NoPortsError();
  }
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
    if (equal_ignoring_case(port.device, port_name)) {
      return true;
    }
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
    text += (text.size() > 1 ? ", '" : "'") + port.device + "'";
  }
  return text + "]";
}

}  // namespace pelorin
