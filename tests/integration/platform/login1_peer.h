#pragma once

// Peers for sleep and resume tests: a private dbus-daemon acting as the system bus, and the
// scripted logind manager of tests/fixtures/power/login1_manager.py on it. Each lives in its
// own temporary directory and is stopped by its destructor. Tests that link the media peers'
// sources themselves may add login1_peer.cpp to their sources instead of the library.

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "integration/media/peers.h"

namespace pelorin::testing {

class SystemBus {
 public:
  SystemBus();  // sets DBUS_SYSTEM_BUS_ADDRESS for this process; check started()
  ~SystemBus();
  SystemBus(const SystemBus&) = delete;
  SystemBus& operator=(const SystemBus&) = delete;
  bool started() const { return _started; }
  const std::string& why_not() const { return _why_not; }
  const std::filesystem::path& dir() const { return _dir; }
  const std::string& address() const { return _address; }
  bool has_name(const std::string& name) const;
  void stop() { _process.stop(); }  // the bus goes away under its clients
  // dbus-send --system with these (shell-quoted) arguments: its output, absent on failure.
  std::optional<std::string> send(const std::string& arguments) const;

 private:
  std::filesystem::path _dir;
  std::string _address;
  ChildProcess _process;
  bool _started = false;
  std::string _why_not;
};

class Login1Peer {
 public:
  explicit Login1Peer(const SystemBus& bus, double inhibit_delay_max_seconds = 5.0);
  bool started() const { return _started; }
  void stop() { _process.stop(); }
  // Emits PrepareForSleep(true) and waits for the delay locks: "released" or "timeout" (after
  // the delay maximum), or "" when the call failed.
  std::string start_sleep() const;
  void end_sleep() const;  // emits PrepareForSleep(false)
  // What the manager knows (see the script's header); an empty object when it cannot answer.
  nlohmann::json state() const;

 private:
  const SystemBus& _bus;
  ChildProcess _process;
  bool _started = false;
};

}  // namespace pelorin::testing
