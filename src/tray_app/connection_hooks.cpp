/*
 * Translates connection events into tray state, icon changes and log lines. Events that change the
 * connection go through update_tray_state(), which records the state first and then redraws the
 * icon, while the others only print. A new session and a board restart also push the device
 * settings.
 */
#include "tray_app/connection_hooks.h"

#include "common/line_printer.h"
#include "common/trace.h"
#include "listener/link/serial_ports.h"
#include "platform/port_words.h"

namespace pelorin {

// Services, state, icon and settings are held by reference and must outlive this object.
ConnectionHooks::ConnectionHooks(const TrayServices& services,
                                 std::shared_ptr<CommandQueue> command_queue, TrayState& state,
                                 TrayIconHandle& icon, DeviceSettingsEditor& settings)
    : _services(services),
      _command_queue(std::move(command_queue)),
      _state(state),
      _icon(icon),
      _settings(settings) {}

void ConnectionHooks::update_tray_state(ConnectionState state,
                                        const std::optional<std::string>& port) {
  // Done before the icon is looked at, so the state is right even when no icon exists.
  const std::string title_text = _state.set_connection(state, port);
  const std::shared_ptr<TrayIcon> icon = _icon.get();
  if (!icon) {
    return;
  }
  try {
    icon->set_image(_services.icon_image(state, port.value_or("")));
    icon->set_title(title_text);
    icon->update_menu();
  } catch (...) {
    // the fields are set; a failing icon update is dropped
  }
}

// The state is set on each call; tell controls only the log line, so that repeated scans need not
// fill the log.
void ConnectionHooks::on_no_port(bool tell) {
  update_tray_state(ConnectionState::disconnected);
  if (tell) {
    print_line(std::string(port_text("No COM port available. Retrying scan in 2s...",
                                     "No serial port available. Retrying scan in 2s...")));
  }
}

void ConnectionHooks::on_port_found(const std::string& port) {
  print_line(std::string(port_text("COM port found: ", "Serial port found: ")) + port);
}

void ConnectionHooks::on_listing_failed(const std::string& failure) {
  update_tray_state(ConnectionState::disconnected);
  print_line(std::string(LISTING_FAILED_PREFIX) + failure + std::string(LISTING_RETRY_TEXT));
}

void ConnectionHooks::on_listing_restored() {
  print_line(std::string(LISTING_RESTORED_TEXT));
}

void ConnectionHooks::on_attempt(const std::string& port, bool tell) {
  update_tray_state(ConnectionState::connecting, port);
  if (tell) {
    print_line("Attempting connection on " + port + " (baud=" + std::to_string(BAUD_RATE) + ")...");
  }
}

void ConnectionHooks::on_connected(const std::string& port) {
  update_tray_state(ConnectionState::connected, port);
  print_line("Connected to ESP32 on " + port + "!");
  // A session that ended before its first pass left its settings in the queue: this session
  // sends those, so the board gets one set.
  _settings.push();
}

// The same push as for a new connection, because the serial link may stay up while the board
// restarts and on_connected() would not be called.
void ConnectionHooks::on_board_init() {
  _settings.push();
}

// The failure is recorded either way: as a printed line when tell is set, otherwise in the trace.
void ConnectionHooks::on_lost(const LostAttempt& lost) {
  const std::string text = "Serial link lost on " + lost.port + ": " + lost.failure;
  if (lost.tell) {
    print_line(text);
  } else {
    trace(text);
  }
  update_tray_state(ConnectionState::disconnected, lost.port);  // the port stays recorded
}

void ConnectionHooks::on_reconnect_requested(double) {
  print_line("Immediate reconnection requested.");
}

// No port is passed, unlike in on_lost(), so the state is set without one.
void ConnectionHooks::on_suspended() {
  update_tray_state(ConnectionState::disconnected);
  print_line(std::string(SUSPENDED_TEXT));
}

void ConnectionHooks::on_resumed() {
  print_line(std::string(RESUMED_TEXT));
}

}  // namespace pelorin
