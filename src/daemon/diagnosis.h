#pragma once

// pelorin-daemon --diagnose: facts a bug report needs, gathered through the platform
// interfaces and formatted as plain lines. Gathering never opens the board's port, never
// prompts, and bounds every wait on a service.

#include <optional>
#include <string>
#include <vector>

#include "listener/metrics/hardware_monitor.h"
#include "platform/audio_endpoint.h"
#include "platform/media_players.h"
#include "platform/port_access.h"
#include "platform/serial_port.h"

namespace pelorin {

// Limit on each web service check; the checks run side by side.
inline constexpr double DIAGNOSIS_HTTP_TIMEOUT_SECONDS = 3.0;

struct DiagnosisPort {
  platform::PortInfo info;
  platform::PortAccess access;
};

struct DiagnosisAudio {
  std::string error;  // set when the audio system could not be asked
  platform::AudioOutputInfo output;
  std::optional<double> level;  // 1.0 is full volume
  std::optional<bool> muted;
};

struct DiagnosisChip {
  std::string name;
  std::string type_name;
  HardwareMonitor::Category category = HardwareMonitor::Category::none;
};

struct DiagnosisService {
  std::string name;  // "forecast", "geolocation"
  std::string base_url;
  std::optional<long> status;  // the HTTP status when the server answered
  std::string error;           // why not, otherwise
};

struct DiagnosisSettings {
  std::string error;  // set when the settings folder cannot be found or made
  std::string config_path;
  std::string log_dir;
  bool file_exists = false;
  std::string problem;  // why the file is not used; empty when it parses
  std::optional<std::string> port;
  bool city_set = false;
  bool coordinates_set = false;
};

struct DiagnosisFacts {
  std::string version;
  std::string compiler;
  std::string build_type;
  std::string firmware_version;

  std::string os_description;
  std::string kernel_release;
  std::string machine;
  std::string os_error;

  std::string ports_error;  // set when the ports could not be listed
  std::vector<DiagnosisPort> ports;
  // The port named with --port (other than AUTO) when the enumerator does not list it.
  std::optional<DiagnosisPort> named_port;

  DiagnosisAudio audio;

  std::string players_error;  // set when the players could not be listed
  std::vector<platform::MediaPlayerStatus> players;

  std::string sensor_library;
  std::string sensors_error;  // set when the sensor library could not be opened
  std::vector<DiagnosisChip> chips;
  std::vector<std::string> sensor_advice;  // the usual advice when no chip is found

  std::vector<DiagnosisService> services;

  DiagnosisSettings settings;
};

// "1A86:7523" style ids from a hardware id ("USB VID:PID=1A86:7523 ..."), lower case, or absent.
std::optional<std::string> usb_ids_from_hwid(const std::optional<std::string>& hwid);

// The report, one line per entry (texts from the system with line breaks are kept on their
// line); a pure function of the facts.
std::vector<std::string> format_diagnosis(const DiagnosisFacts& facts);

// Asks the platform: ports, OS, audio server, media players, sensors, the two web services
// (side by side, each within DIAGNOSIS_HTTP_TIMEOUT_SECONDS) and the settings file. A port
// named with --port is looked at too, never opened.
DiagnosisFacts gather_diagnosis(const std::optional<std::string>& named_port = std::nullopt);

// Prints the report through the line printer; the exit status (0).
int run_diagnosis(const std::optional<std::string>& named_port = std::nullopt);

}  // namespace pelorin
