/*
 * Turns the list of missing temperatures into lines of advice for the user. The text depends first
 * on whether the monitoring program runs, then on which readings are missing; with nothing
 * relevant missing the result is empty.
 */
#include "platform/windows/sensor_advice.h"

#include <algorithm>

namespace pelorin::platform::windows {
namespace {

bool has(const std::vector<std::string>& names, const char* name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Three names give "CPU, GPU and drive", two give "CPU and GPU", and one stands alone.
    out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  }
  return out;
}

}  // namespace

std::vector<std::string> windows_sensor_advice(const std::vector<std::string>& missing,
                                               bool program_running) {
  std::vector<std::string> wanted;
  // This fixed order, not that of missing, sets the order in the sentence.
  for (const char* name : {"CPU", "GPU", "disk"}) {
    if (has(missing, name)) {
      wanted.emplace_back(name == std::string("disk") ? "drive" : name);
    }
  }
  std::vector<std::string> lines;
  if (!program_running) {
    if (!wanted.empty() || has(missing, "motherboard")) {
      // The motherboard is named only when it alone is missing: with "CPU" and "motherboard"
      // missing, the line speaks of the CPU.
      lines.push_back("  " + (wanted.empty() ? std::string("Motherboard") : joined(wanted)) +
                      " temperatures come from the LibreHardwareMonitor program:");
      lines.emplace_back("  run LibreHardwareMonitor.exe as administrator and leave it running");
      lines.emplace_back("  (it publishes its readings through WMI, root\\LibreHardwareMonitor).");
    }
    return lines;
  }
  // These three take precedence, so the GPU line appears only when the GPU is the sole known name
  // missing.
  if (has(missing, "CPU") || has(missing, "motherboard") || has(missing, "disk")) {
    lines.emplace_back("  LibreHardwareMonitor is running but reads no value for these: start it");
    lines.emplace_back("  as administrator (drive SMART needs it); for CPU and motherboard");
    lines.emplace_back(
        "  sensors version 0.9.7+ also needs the PawnIO driver (https://pawnio.eu).");
  } else if (has(missing, "GPU")) {
    lines.emplace_back("  LibreHardwareMonitor is running but lists no GPU temperature.");
  }
  return lines;
}

}  // namespace pelorin::platform::windows
