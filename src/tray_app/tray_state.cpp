/*
 * Holds the tray's picture of the board behind one mutex. Each public method locks it once and
 * hands out copies, so callers keep no reference into the guarded fields. The private helpers
 * ending in _locked take no lock and need the caller to hold it: std::mutex is not recursive, so
 * calling a public method from inside another would deadlock.
 */
#include "tray_app/tray_state.h"

#include "version.h"

namespace pelorin {

// Builds the title under the same lock as the change, so it describes exactly this state and port
// even if another thread sets a new one right after.
std::string TrayState::set_connection(ConnectionState state, std::optional<std::string> port) {
  std::lock_guard lock(_mutex);
  _current_state = state;
  _connected_port = std::move(port);
  return _title_locked();
}

bool TrayState::is_connected() const {
  std::lock_guard lock(_mutex);
  return _current_state == ConnectionState::connected;
}

// Being connected counts only together with a port; otherwise the text falls through to the last
// line. Connecting without a port gives "Connecting (Auto)...".
std::string TrayState::_status_text_locked() const {
  if (_current_state == ConnectionState::connected && _connected_port) {
    return "Connected: " + *_connected_port;
  }
  if (_current_state == ConnectionState::connecting) {
    return "Connecting (" + _connected_port.value_or("Auto") + ")...";
  }
  return "Disconnected (No Device)";
}

std::string TrayState::status_text() const {
  std::lock_guard lock(_mutex);
  return _status_text_locked();
}

std::string TrayState::_title_locked() const {
  const std::string fw = _client_version.empty() ? "" : " [FW v" + _client_version + "]";
  return std::string("Pelorin v") + HOST_VERSION + fw + " (" + _status_text_locked() + ")";
}

std::string TrayState::title() const {
  std::lock_guard lock(_mutex);
  return _title_locked();
}

void TrayState::set_detected_ports(std::vector<platform::PortInfo> ports) {
  std::lock_guard lock(_mutex);
  _detected_ports = std::move(ports);
}

bool TrayState::demo_active() const {
  std::lock_guard lock(_mutex);
  return _demo_active;
}

void TrayState::set_demo_active(bool on) {
  std::lock_guard lock(_mutex);
  _demo_active = on;
}

bool TrayState::toggle_demo() {
  std::lock_guard lock(_mutex);
  _demo_active = !_demo_active;
  return _demo_active;
}

void TrayState::set_screen(int screen_id) {
  std::lock_guard lock(_mutex);
  _current_screen_id = screen_id;
}

// Both fields change under one lock, so no reader sees the new screen with the demo still on.
void TrayState::choose_screen(int screen_id) {
  std::lock_guard lock(_mutex);
  _current_screen_id = screen_id;
  _demo_active = false;
}

bool TrayState::is_screen(int screen_id) const {
  std::lock_guard lock(_mutex);
  // Until a screen is known this is false for every ID, 0 included.
  return _current_screen_id && *_current_screen_id == screen_id;
}

std::string TrayState::client_version() const {
  std::lock_guard lock(_mutex);
  return _client_version;
}

bool TrayState::set_client_version(const std::string& version) {
  std::lock_guard lock(_mutex);
  // An empty report does not erase a known version. Comparing and storing under one lock means
  // that of two threads bringing the same new version only one gets true.
  if (version.empty() || version == _client_version) {
    return false;
  }
  _client_version = version;
  return true;
}

std::optional<UpdateInfo> TrayState::update_info() const {
  std::lock_guard lock(_mutex);
  return _update_info;
}

void TrayState::set_update_info(const UpdateInfo& info) {
  std::lock_guard lock(_mutex);
  _update_info = info;
}

TraySnapshot TrayState::snapshot() const {
  std::lock_guard lock(_mutex);
  TraySnapshot s;
  s.current_state = _current_state;
  s.connected_port = _connected_port;
  s.detected_ports = _detected_ports;
  s.demo_active = _demo_active;
  s.current_screen_id = _current_screen_id;
  s.client_version = _client_version;
  s.update_info = _update_info;
  return s;
}

}  // namespace pelorin
