#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/serial_port.h"
#include "tray_app/status_state.h"
#include "update_checker/update_checker.h"

namespace pelorin {

// A copy of what the tray shows, for the renderer and tests.
struct TraySnapshot {
  ConnectionState current_state = ConnectionState::disconnected;
  std::optional<std::string> connected_port;
  std::vector<platform::PortInfo> detected_ports;
  bool demo_active = false;
  int demo_interval = 0;
  std::optional<int> current_screen_id;
  int brightness = 0;
  std::string bg_color;
  std::string led_color;
  bool save_logs = false;
  bool rotate_180 = false;
  std::string client_version;
  std::optional<UpdateInfo> update_info;
};

// What the tray knows of the board and its link: the connection, the ports seen, demo and
// screen, the firmware version and the last update check. Any thread may call; one lock guards
// every field and reads copy out.
class TrayState {
 public:
  // Sets the state and port together; the title that follows from them.
  std::string set_connection(ConnectionState state, std::optional<std::string> port);
  bool is_connected() const;
  std::string status_text() const;
  // "Pelorin v<host> [FW v<client>] (<status>)".
  std::string title() const;
  void set_detected_ports(std::vector<platform::PortInfo> ports);

  bool demo_active() const;
  void set_demo_active(bool on);
  // Flips demo mode; the new value.
  bool toggle_demo();
  void set_screen(int screen_id);
  // A screen chosen by hand ends the demo.
  void choose_screen(int screen_id);
  bool is_screen(int screen_id) const;

  std::string client_version() const;
  // Keeps a new firmware version; false when it is empty or the one already known.
  bool set_client_version(const std::string& version);
  std::optional<UpdateInfo> update_info() const;
  void set_update_info(const UpdateInfo& info);

  // The fields kept here; the device settings stay at their defaults.
  TraySnapshot snapshot() const;

 private:
  std::string _status_text_locked() const;
  std::string _title_locked() const;

  mutable std::mutex _mutex;  // guards every field below
  ConnectionState _current_state = ConnectionState::disconnected;
  std::optional<std::string> _connected_port;
  std::vector<platform::PortInfo> _detected_ports;
  bool _demo_active = false;
  std::optional<int> _current_screen_id;
  std::string _client_version;
  std::optional<UpdateInfo> _update_info;
};

}  // namespace pelorin
