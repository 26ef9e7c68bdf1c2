/*
 * Runs a private D-Bus system bus and a scripted login manager on it, so that sleep and resume can
 * be played through without the real ones. SystemBus writes a configuration, starts dbus-daemon
 * and points this process and its children at it through the environment. Login1Peer starts the
 * script on that bus and steers it with dbus-send calls, whose printed replies are cut down to
 * their one string. The bus must outlive the peer, which keeps a reference to it.
 */
#include "integration/platform/login1_peer.h"

#include <cstdlib>
#include <fstream>

namespace pelorin::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* LOGIN1 = "org.freedesktop.login1";
// Ends in a dot so that the method name can be appended directly. With --print-reply dbus-send
// waits for the answer and prints it.
constexpr const char* TEST_CALL =
    "--print-reply --dest=org.freedesktop.login1 /org/freedesktop/login1 "
    "org.pelorin.TestLogin1.";

// The one string of a dbus-send reply.
std::string reply_string(const std::optional<std::string>& out) {
  if (!out) {
    return "";
  }
  const auto open = out->find("string \"");
  const auto close = out->rfind('"');
  // The marker is 8 characters long. In `string "timeout"` open is 0 and close is 15, which gives
  // 15 - 0 - 8 = 7 characters. Searching for the last quote keeps quotes inside the text, as in
  // JSON.
  if (open == std::string::npos || close <= open + 8) {
    return "";
  }
  return out->substr(open + 8, close - open - 8);
}

}  // namespace

// The session bus configuration would do, but a bus of type system with its own policy is what
// a program meets: anyone may own names and send, as the real policy allows logind.
SystemBus::SystemBus() : _dir(make_temp_dir("sysbus")) {
  if (!run_command("command -v dbus-daemon >/dev/null && command -v dbus-send >/dev/null")) {
    _why_not = "dbus-daemon or dbus-send is not installed";
    return;
  }
  _address = "unix:path=" + (_dir / "bus").string();
  const fs::path config = _dir / "system.conf";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the daemon reads it.
  std::ofstream(config)
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n  <type>system</type>\n  <listen>"
      << _address
      << "</listen>\n  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
         "    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n  </policy>\n</busconfig>\n";
  _process = ChildProcess({"dbus-daemon", "--config-file=" + config.string(), "--nofork",
                           "--nopidfile", "--print-address=1"},
                          _dir / "dbus.log");
  // Has to be set before the wait below, because dbus-send --system finds the private bus through
  // this variable.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", _address.c_str(), 1);
  _started = wait_until([&] {
    return send(
               "--dest=org.freedesktop.DBus --print-reply /org/freedesktop/DBus "
               "org.freedesktop.DBus.GetId")
        .has_value();
  });
  if (!_started) {
    _why_not = "dbus-daemon did not start (see " + (_dir / "dbus.log").string() + ")";
  }
}

SystemBus::~SystemBus() {
  _process.stop();
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  // With an error code remove_all reports failure without throwing, which a destructor must not
  // do.
  std::error_code ignored;
  fs::remove_all(_dir, ignored);
}

std::optional<std::string> SystemBus::send(const std::string& arguments) const {
  return run_command("dbus-send --system " + arguments + " 2>/dev/null");
}

bool SystemBus::has_name(const std::string& name) const {
  const auto out = send(
      "--dest=org.freedesktop.DBus --print-reply /org/freedesktop/DBus "
      "org.freedesktop.DBus.NameHasOwner string:" +
      name);
  return out && out->find("boolean true") != std::string::npos;
}

Login1Peer::Login1Peer(const SystemBus& bus, double inhibit_delay_max_seconds) : _bus(bus) {
  const fs::path script = source_dir() / "tests/fixtures/power/login1_manager.py";
  _process = ChildProcess({"/usr/bin/python3", script.string(), "--inhibit-delay-max",
                           std::to_string(inhibit_delay_max_seconds)},
                          bus.dir() / "login1.log");
  // A running script is not enough; calls can reach it only once it owns the name on the bus.
  _started = wait_until([&] { return bus.has_name(LOGIN1); });
}

std::string Login1Peer::start_sleep() const {
  return reply_string(_bus.send(std::string(TEST_CALL) + "StartSleep"));
}

void Login1Peer::end_sleep() const {
  _bus.send(std::string(TEST_CALL) + "EndSleep");
}

nlohmann::json Login1Peer::state() const {
  std::string text = reply_string(_bus.send(std::string(TEST_CALL) + "State"));
  // Parsing without exceptions turns an empty or malformed reply into a discarded value, replaced
  // by an empty object.
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  return parsed.is_discarded() ? nlohmann::json::object() : parsed;
}

}  // namespace pelorin::testing
