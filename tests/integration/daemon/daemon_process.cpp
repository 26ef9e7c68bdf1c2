/*
 * Runs the daemon as a child process and lets a test watch its output and its end. The constructor
 * merges the environment, spawns the program and starts a reader thread, which cuts the output
 * into lines and wakes waiting callers. The reader shares the lines and the end-of-output flag
 * with the test's thread under one mutex, while the exit status stays with the caller's side. An
 * exit is reported only after both the process and its output have ended.
 */
#include "daemon_process.h"

#include "support/spawn.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace pelorin::testing {

std::filesystem::path DaemonProcess::binary() {
  const char* build = std::getenv("PELORIN_BINARY_DIR");
  return std::filesystem::path(build ? build : ".") / "src/daemon/pelorin-daemon";
}

DaemonProcess::DaemonProcess(const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& environment) {
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    const auto eq = text.find('=');
    // An entry without '=' becomes a name with an empty value; npos + 1 would wrap to 0 and copy
    // the whole text as its value.
    env[text.substr(0, eq)] = eq == std::string::npos ? "" : text.substr(eq + 1);
  }
  for (const auto& [key, value] : environment) {
    if (value.empty()) {
      env.erase(key);
    } else {
      env[key] = value;
    }
  }
  std::vector<std::string> env_texts;
  env_texts.reserve(env.size());
  for (const auto& [key, value] : env) {
    env_texts.push_back(key + "=" + value);
  }
  std::vector<std::string> argv = {binary().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const SpawnedProgram program = spawn_with_pipes(argv, env_texts, true);
  _pid = program.pid;
  _reader = std::thread([this, fd = program.out_fd] { _read_output(fd); });
}

DaemonProcess::~DaemonProcess() {
  if (!wait_exit(0)) {
    ::kill(_pid, SIGKILL);
    wait_exit(10);
  }
  // A std::thread that is still joinable when destroyed ends the whole program, so the reader is
  // joined before the members it uses go away.
  if (_reader.joinable()) {
    _reader.join();
  }
}

void DaemonProcess::_read_output(int fd) {
  read_to_end(fd, [&](std::string_view chunk) {
    std::lock_guard lock(_mutex);
    _partial.append(chunk);
    std::size_t end = 0;
    // A chunk may end mid-line: "ab\ncd" stores "ab" and keeps "cd" until its newline or the end
    // of output arrives.
    while ((end = _partial.find('\n')) != std::string::npos) {
      _lines.push_back(_partial.substr(0, end));
      _partial.erase(0, end + 1);
    }
    _changed.notify_all();
  });
  std::lock_guard lock(_mutex);
  if (!_partial.empty()) {
    _lines.push_back(_partial);
    _partial.clear();
  }
  _output_ended = true;
  _changed.notify_all();
}

bool DaemonProcess::wait_for_output(const std::string& text, double timeout_seconds) {
  std::unique_lock lock(_mutex);
  return _changed.wait_for(lock, std::chrono::duration<double>(timeout_seconds), [&] {
    // The scan starts at the first line each time, so text printed before the call matches at
    // once. An unfinished line is not seen.
    for (const auto& line : _lines) {
      if (line.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  });
}

std::vector<std::string> DaemonProcess::lines() const {
  std::lock_guard lock(_mutex);
  return _lines;
}

std::string DaemonProcess::output() const {
  std::string text;
  for (const auto& line : lines()) {
    text += line + "\n";
  }
  return text;
}

std::size_t DaemonProcess::count(const std::string& text) const {
  std::size_t n = 0;
  for (const auto& line : lines()) {
    n += line.find(text) != std::string::npos ? 1 : 0;
  }
  return n;
}

void DaemonProcess::interrupt() {
  ::kill(_pid, SIGINT);
}

void DaemonProcess::terminate() {
  ::kill(_pid, SIGTERM);
}

std::optional<int> DaemonProcess::wait_exit(double timeout_seconds) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  // A child can be reaped only once, so the kept status lets later calls skip waitpid.
  while (!_status) {
    int status = 0;
    if (::waitpid(_pid, &status, WNOHANG) == _pid) {
      // Death by a signal is reported as 128 plus its number, so SIGKILL (9) gives 137.
      _status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The exit can be seen before the reader has drained the pipe; the last lines count too, so
  // the exit is reported only once the output has ended. A grandchild that kept the pipe open
  // gets a few seconds beyond the caller's time-out.
  std::unique_lock lock(_mutex);
  const auto grace_end =
      std::chrono::steady_clock::now() + std::chrono::seconds(OUTPUT_GRACE_SECONDS);
  // With a time-out of 10 s, an exit at 3 s leaves the output until 10 s, and one at 8 s until 13
  // s.
  const auto output_deadline = grace_end > deadline ? grace_end : deadline;
  if (!_changed.wait_until(lock, output_deadline, [&] { return _output_ended; })) {
    return std::nullopt;
  }
  return _status;
}

double DaemonProcess::cpu_seconds() const {
  std::ifstream stat("/proc/" + std::to_string(_pid) + "/stat");
  std::ostringstream content;
  content << stat.rdbuf();
  const std::string text = content.str();
  // The program name stands in parentheses and may itself contain ')' or spaces, so fields are
  // counted from the last one.
  const auto close = text.rfind(')');
  if (close == std::string::npos) {
    return 0;
  }
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // The first field after the name is number 3; 14 and 15 are user and system time in clock ticks.
  // At 100 ticks a second, 150 + 50 gives 2.0.
  for (int index = 3; fields >> field; ++index) {
    if (index == 14 || index == 15) {
      ticks += std::stod(field);
    }
    if (index == 15) {
      break;
    }
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::map<std::string, std::string> hermetic_environment(const std::filesystem::path& home) {
  std::filesystem::create_directories(home / ".config");
  const std::string closed = "http://127.0.0.1:9";
  return {{"HOME", home.string()},
          {"XDG_CONFIG_HOME", (home / ".config").string()},
          {"APPDATA", (home / ".config").string()},
          {"PELORIN_GEOLOCATION_BASE_URL", closed},
          {"PELORIN_FORECAST_BASE_URL", closed},
          {"PELORIN_GEOCODING_BASE_URL", closed},
          {"PELORIN_WEBSITE_URL", closed}};
}

}  // namespace pelorin::testing
