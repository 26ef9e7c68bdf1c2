/*
 * Starts and tears down real media daemons and players for integration tests. PulseServer and
 * SessionBus each own a temp directory and a daemon, and publish its address through environment
 * variables, which later commands and child processes inherit. A SessionBus therefore has to be up
 * before ScriptedPlayer or MpvPlayer is built, since both register on it. Long-lived processes go
 * through ChildProcess, while short queries go through run_command and the shell. Readiness is
 * found by polling with wait_until, and the result is kept in _started, in several places with a
 * reason in _why_not.
 */
#include "integration/media/peers.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

extern char** environ;

namespace pelorin::testing {

namespace fs = std::filesystem;

fs::path make_temp_dir(const std::string& tag) {
  // mkdtemp overwrites the six X characters in place, so the pattern must be a mutable string that
  // ends with them.
  std::string pattern = (fs::temp_directory_path() / ("pelorin-" + tag + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  return pattern;
}

fs::path source_dir() {
  const char* root = std::getenv("PELORIN_SOURCE_DIR");
  return root ? fs::path(root) : fs::current_path();
}

// Returns stdout only when the command exits with status 0. Success without output gives an empty
// string, not nullopt, so callers can test the optional alone to learn whether a command worked.
std::optional<std::string> run_command(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) {
    return std::nullopt;
  }
  std::string out;
  std::array<char, 4096> buffer{};
  std::size_t n = 0;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0) {
    out.append(buffer.data(), n);
  }
  // Releasing first stops the unique_ptr from closing the stream a second time; closing by hand is
  // needed to get the exit status.
  const int status = pclose(pipe.release());
  if (status != 0) {
    return std::nullopt;
  }
  return out;
}

bool wait_until(const std::function<bool()>& condition, double timeout_seconds) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check after the deadline catches a condition that came true during the final sleep,
  // and means a timeout of zero still evaluates it once.
  return condition();
}

// Spawns argv directly, without a shell, so arguments need no quoting and may contain spaces. _pid
// is assigned only if the spawn succeeds. The log is truncated on each launch.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, const fs::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order they were added, so stdout already points at the log when stderr
  // is duplicated from it.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) {
    // The pointers borrow from argv, which outlives the spawn call; the array must end with a null
    // pointer.
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
    _pid = pid;
  }
  posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : _pid(other._pid) {
  other._pid = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The process already held is ended first, otherwise its pid would be lost and it would never
    // be reaped.
    stop();
    _pid = other._pid;
    other._pid = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  stop();
}

// Also reaps the child if it has exited. The pid is then dropped, because the system may reuse it
// and a later signal could hit an unrelated process.
bool ChildProcess::running() {
  if (_pid <= 0) {
    return false;
  }
  int status = 0;
  if (waitpid(_pid, &status, WNOHANG) == _pid) {
    _pid = -1;
    return false;
  }
  return true;
}

// Asks politely, then polls 150 times at 20 ms, about 3 seconds, before falling back to SIGKILL.
// Does nothing when no process is held, so repeated calls are harmless.
void ChildProcess::stop() {
  if (_pid <= 0) {
    return;
  }
  ::kill(_pid, SIGTERM);
  for (int i = 0; i < 150; ++i) {
    int status = 0;
    if (waitpid(_pid, &status, WNOHANG) == _pid) {
      _pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill_hard();
}

void ChildProcess::kill_hard() {
  if (_pid <= 0) {
    return;
  }
  ::kill(_pid, SIGKILL);
  int status = 0;
  // Blocks until the child is reaped; SIGKILL cannot be caught and also ends a process halted by
  // SIGSTOP.
  waitpid(_pid, &status, 0);
  _pid = -1;
}

// --- PulseAudio ---------------------------------------------------------------------------

PulseServer::PulseServer(bool start_now) : _dir(make_temp_dir("pulse")) {
  fs::permissions(_dir, fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directories(_dir / "home");
  fs::create_directories(_dir / "runtime");
  fs::permissions(_dir / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  _socket = (_dir / "native").string();
  // Set before any start so that pactl, run from this process, reaches the private server instead
  // of the user's own.
  setenv("PULSE_SERVER", ("unix:" + _socket).c_str(), 1);
  setenv("PULSE_RUNTIME_PATH", (_dir / "runtime").c_str(), 1);
  setenv("PULSE_STATE_PATH", (_dir / "runtime").c_str(), 1);
  if (start_now) {
    start();
  }
}

PulseServer::~PulseServer() {
  // A stopped process does not act on SIGTERM until it is continued, so without this stop() would
  // wait out its full grace period.
  thaw();
  _process.stop();
  std::error_code ignored;
  fs::remove_all(_dir, ignored);
}

void PulseServer::start() {
  _started = false;
  if (!run_command("command -v pulseaudio >/dev/null && command -v pactl >/dev/null")) {
    _why_not = "pulseaudio or pactl is not installed";
    return;
  }
  // Clears a socket file left behind by a killed server, so a restart can bind the same path.
  fs::remove(_socket);
  // HOME and XDG_RUNTIME_DIR point into the temp dir so nothing of a real session is touched.
  _process = ChildProcess(
      {"env", "HOME=" + (_dir / "home").string(), "XDG_RUNTIME_DIR=" + (_dir / "runtime").string(),
       "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
       "--disallow-exit", "--log-target=stderr",
       "--load=module-native-protocol-unix auth-anonymous=1 socket=" + _socket,
       "--load=module-null-sink sink_name=pelorin_test"},
      _dir / "pulseaudio.log");
  // The server counts as started once it answers a query, not merely once the process exists.
  _started = wait_until([this] { return pactl("info").has_value(); }, 15.0);
  if (!_started) {
    _why_not = "pulseaudio did not start (see " + (_dir / "pulseaudio.log").string() + ")";
  }
}

void PulseServer::kill() {
  _process.kill_hard();
  _started = false;
  // The killed process can no longer be resumed, so a later thaw() must not try to signal it.
  _frozen = false;
}

void PulseServer::freeze() {
  if (_process.pid() > 0 && ::kill(_process.pid(), SIGSTOP) == 0) {
    _frozen = true;
  }
}

void PulseServer::thaw() {
  if (_frozen && _process.pid() > 0) {
    ::kill(_process.pid(), SIGCONT);
  }
  _frozen = false;
}

std::optional<std::string> PulseServer::pactl(const std::string& args) const {
  return run_command("pactl " + args + " 2>/dev/null");
}

// Reads the first percentage after the first slash, so only the first channel listed counts. For
// "front-left: 32768 / 50% /" the cut text is " 50", and stoi skips the blank and gives 50.
// Returns -1 if the query fails or either mark is absent.
int PulseServer::volume_percent() const {
  const auto out = pactl("get-sink-volume @DEFAULT_SINK@");
  if (!out) {
    return -1;
  }
  const auto slash = out->find('/');
  const auto percent = out->find('%', slash);
  if (slash == std::string::npos || percent == std::string::npos) {
    return -1;
  }
  return std::stoi(out->substr(slash + 1, percent - slash - 1));
}

// A failed query also yields false, the same as an unmuted sink.
bool PulseServer::muted() const {
  const auto out = pactl("get-sink-mute @DEFAULT_SINK@");
  return out && out->find("yes") != std::string::npos;
}

// --- D-Bus ------------------------------------------------------------------------------

SessionBus::SessionBus() : _dir(make_temp_dir("dbus")) {
  if (!run_command("command -v dbus-daemon >/dev/null && command -v dbus-send >/dev/null")) {
    _why_not = "dbus-daemon or dbus-send is not installed";
    return;
  }
  _start();
}

void SessionBus::restart() {
  // Stopped explicitly because the assignment in _start() spawns the new daemon before it ends the
  // old one, and both use the same socket path.
  _process.stop();
  std::error_code ignored;
  fs::remove(_dir / "bus", ignored);
  _start();
}

void SessionBus::_start() {
  const std::string socket = (_dir / "bus").string();
  const std::string address = "unix:path=" + socket;
  _process = ChildProcess({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                           "--address=" + address, "--print-address=1"},
                          _dir / "dbus.log");
  // Must precede the polling below, since dbus-send --session finds the bus through this variable.
  // The path stays the same across restarts.
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  _started = wait_until([&] {
    return run_command(
               "dbus-send --session --dest=org.freedesktop.DBus --print-reply "
               "/org/freedesktop/DBus org.freedesktop.DBus.GetId >/dev/null 2>&1")
        .has_value();
  });
  if (!_started) {
    _why_not = "dbus-daemon did not start";
  }
}

SessionBus::~SessionBus() {
  _process.stop();
  std::error_code ignored;
  fs::remove_all(_dir, ignored);
}

bool SessionBus::has_name(const std::string& name) const {
  const auto out = run_command(
      "dbus-send --session --dest=org.freedesktop.DBus --print-reply /org/freedesktop/DBus "
      "org.freedesktop.DBus.NameHasOwner string:" +
      name + " 2>/dev/null");
  // The call succeeds whether or not the name is owned, so the reply text has to be examined.
  return out && out->find("boolean true") != std::string::npos;
}

// --- Players ----------------------------------------------------------------------------

namespace {

// Makes text a single shell word. A quote inside closes the string, adds an escaped quote and
// reopens it: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

ScriptedPlayer::ScriptedPlayer(const SessionBus& bus, const std::string& name,
                               const std::string& json_state)
    : _name(name) {
  const fs::path script = source_dir() / "tests/fixtures/media/scripted_player.py";
  _process = ChildProcess({"/usr/bin/python3", script.string(), name, json_state},
                          bus.dir() / ("player-" + name + ".log"));
  // Waits until the script owns its bus name, so configure() and calls() have a destination.
  _started = wait_until([&] { return bus.has_name(bus_name()); });
}

void ScriptedPlayer::configure(const std::string& json_state) const {
  run_command("dbus-send --session --print-reply --dest=" + bus_name() +
              " /org/mpris/MediaPlayer2 org.pelorin.TestPlayer.Configure string:" +
              shell_quote(json_state) + " >/dev/null");
}

// Returns what lies between the first and last double quote of the reply, so quotes inside the
// value survive. A reply of string "a,b" gives a,b; a failed call or a reply without a quoted pair
// gives an empty string.
std::string ScriptedPlayer::calls() const {
  const auto out = run_command("dbus-send --session --print-reply --dest=" + bus_name() +
                               " /org/mpris/MediaPlayer2 org.pelorin.TestPlayer.Calls");
  if (!out) {
    return "";
  }
  const auto open = out->find('"');
  const auto close = out->rfind('"');
  return open == std::string::npos || close <= open ? "" : out->substr(open + 1, close - open - 1);
}

MpvPlayer::MpvPlayer(const SessionBus& bus, const fs::path& media) {
  const fs::path plugin = "/etc/mpv/scripts/mpris.so";
  // Both the player and its plugin are required, because mpv has no MPRIS interface of its own to
  // appear on the bus.
  if (!run_command("command -v mpv >/dev/null") || !fs::exists(plugin)) {
    _why_not = "mpv or the mpv-mpris plugin is not installed";
    return;
  }
  _process = ChildProcess({"mpv", "--no-config", "--script=" + plugin.string(), "--no-video",
                           "--ao=null", "--no-terminal", "--loop-file=inf", media.string()},
                          bus.dir() / "mpv.log");
  _started = wait_until([&] { return bus.has_name("org.mpris.MediaPlayer2.mpv"); }, 15.0);
  if (!_started) {
    _why_not = "mpv did not publish itself on the bus";
  }
}

// Returns the raw dbus-send reply, type labels included, so callers search it rather than compare
// it whole.
std::optional<std::string> MpvPlayer::property(const std::string& name) const {
  return run_command(
      "dbus-send --session --print-reply --dest=org.mpris.MediaPlayer2.mpv "
      "/org/mpris/MediaPlayer2 org.freedesktop.DBus.Properties.Get "
      "string:org.mpris.MediaPlayer2.Player string:" +
      name + " 2>/dev/null");
}

// Generates a quiet 440 Hz FLAC with sox. The file name is fixed, so a second call with the same
// directory replaces the first tone. Returns nullopt if sox is absent or fails.
std::optional<fs::path> make_tagged_tone(const fs::path& dir, const std::string& title,
                                         const std::string& artist, double seconds) {
  const fs::path out = dir / "tone.flac";
  const std::string command = "sox -n --comment " + shell_quote("TITLE=" + title) +
                              " --add-comment " + shell_quote("ARTIST=" + artist) + " " +
                              shell_quote(out.string()) + " synth " + std::to_string(seconds) +
                              " sine 440 vol 0.1 >/dev/null 2>&1";
  if (!run_command(command)) {
    return std::nullopt;
  }
  return out;
}

}  // namespace pelorin::testing
