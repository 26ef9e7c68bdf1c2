#pragma once

// Real peers for the media tests: a PulseAudio server on a null sink, a private D-Bus session
// bus, MPRIS players (mpv with mpv-mpris, a scripted python3-dbus player). Each lives in its own
// temporary directory and is stopped by its destructor.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pelorin::testing {

std::filesystem::path make_temp_dir(const std::string& tag);
std::filesystem::path source_dir();

// Runs a command line through /bin/sh; its standard output, or absent on a non-zero exit.
std::optional<std::string> run_command(const std::string& command);

// Waits up to timeout_seconds for the condition, checking every 20 ms.
bool wait_until(const std::function<bool()>& condition, double timeout_seconds = 10.0);

// A child process started with posix_spawn; stopped with SIGTERM (then SIGKILL) and reaped.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& log);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();
  bool running();
  void stop();
  void kill_hard();
  pid_t pid() const { return _pid; }

 private:
  pid_t _pid = -1;
};

class PulseServer {
 public:
  // Sets PULSE_SERVER for this process; check started(). Unless start_now, nothing listens on
  // the socket until start().
  explicit PulseServer(bool start_now = true);
  ~PulseServer();
  bool started() const { return _started; }
  const std::string& why_not() const { return _why_not; }
  void start();
  void kill();  // SIGKILL: the server vanishes without a goodbye
  // SIGSTOP and SIGCONT: the server keeps its socket but answers nothing until thawed.
  void freeze();
  void thaw();
  std::optional<std::string> pactl(const std::string& args) const;
  // Volume of the default sink in percent and its mute state, as pactl reports them.
  int volume_percent() const;
  bool muted() const;

 private:
  std::filesystem::path _dir;
  std::string _socket;
  ChildProcess _process;
  bool _started = false;
  bool _frozen = false;
  std::string _why_not;
};

class SessionBus {
 public:
  SessionBus();  // sets DBUS_SESSION_BUS_ADDRESS for this process; check started()
  ~SessionBus();
  bool started() const { return _started; }
  const std::string& why_not() const { return _why_not; }
  const std::filesystem::path& dir() const { return _dir; }
  // True once a bus name has an owner.
  bool has_name(const std::string& name) const;
  // Stops the daemon and starts a new one at the same address.
  void restart();

 private:
  void _start();
  std::filesystem::path _dir;
  ChildProcess _process;
  bool _started = false;
  std::string _why_not;
};

// The python3-dbus player of tests/fixtures/media/scripted_player.py.
class ScriptedPlayer {
 public:
  ScriptedPlayer(const SessionBus& bus, const std::string& name, const std::string& json_state);
  bool started() const { return _started; }
  void configure(const std::string& json_state) const;
  std::string calls() const;  // methods received, comma separated
  void stop() { _process.stop(); }
  bool running() { return _process.running(); }
  std::string bus_name() const { return "org.mpris.MediaPlayer2." + _name; }

 private:
  std::string _name;
  ChildProcess _process;
  bool _started = false;
};

// mpv with the mpv-mpris plugin, playing a file without audio output.
class MpvPlayer {
 public:
  MpvPlayer(const SessionBus& bus, const std::filesystem::path& media);
  bool started() const { return _started; }
  const std::string& why_not() const { return _why_not; }
  std::optional<std::string> property(const std::string& name) const;  // via dbus-send

 private:
  ChildProcess _process;
  bool _started = false;
  std::string _why_not;
};

// A tagged tone generated with sox: the path, or absent when sox is missing.
std::optional<std::filesystem::path> make_tagged_tone(const std::filesystem::path& dir,
                                                      const std::string& title,
                                                      const std::string& artist, double seconds);

}  // namespace pelorin::testing
