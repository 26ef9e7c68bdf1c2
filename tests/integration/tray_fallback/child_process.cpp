#include "integration/tray_fallback/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace pelorin::testing {
namespace {

// A grandchild that keeps a stream open gets this long beyond the caller's time-out.
constexpr int OUTPUT_GRACE_SECONDS = 5;

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) {
    result.push_back(text.data());
  }
  result.push_back(nullptr);
  return result;
}

// posix_spawnp looks programs up in the caller's PATH; the child's own PATH is meant here.
std::string find_program(const std::string& name, const std::vector<std::string>& environment) {
  if (name.find('/') != std::string::npos) {
    return name;
  }
  std::string path = "/usr/bin:/bin";
  for (const std::string& entry : environment) {
    if (entry.rfind("PATH=", 0) == 0) {
      path = entry.substr(5);
    }
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    const std::string candidate = path.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return name;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& environment) {
  std::vector<std::string> argv_texts = argv;
  argv_texts[0] = find_program(argv[0], environment);
  std::vector<std::string> env_texts = environment;
  std::vector<char*> args = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);

  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // Signals reach the program with their default disposition, whatever the runner set.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  const int error = ::posix_spawn(&_pid, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  ::close(err[1]);
  if (error != 0) {
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
  }
  _out_reader = std::thread([this, fd = out[0]] { _read(fd, _out); });
  _err_reader = std::thread([this, fd = err[0]] { _read(fd, _err); });
}

ChildProcess::~ChildProcess() {
  if (!wait_exit(0)) {
    send_signal(SIGTERM);
    if (!wait_exit(5)) {
      send_signal(SIGKILL);
      wait_exit(10);
    }
  }
  _out_reader.join();
  _err_reader.join();
}

void ChildProcess::_read(int fd, std::string& into) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      break;
    }
    std::lock_guard lock(_mutex);
    into.append(buffer, static_cast<std::size_t>(n));
    _changed.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(_mutex);
  --_open_streams;
  _changed.notify_all();
}

std::optional<std::string> ChildProcess::wait_for_line(double timeout_seconds) {
  std::unique_lock lock(_mutex);
  if (!_changed.wait_for(lock, std::chrono::duration<double>(timeout_seconds),
                         [&] { return _out.find('\n') != std::string::npos; })) {
    return std::nullopt;
  }
  return _out.substr(0, _out.find('\n'));
}

std::optional<int> ChildProcess::wait_exit(double timeout_seconds) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline =
      Clock::now() +
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_seconds));
  while (!_status) {
    int status = 0;
    if (::waitpid(_pid, &status, WNOHANG) == _pid) {
      _status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (Clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The exit can come before the last output has been read; it counts only with all of it.
  std::unique_lock lock(_mutex);
  const Clock::time_point output_deadline =
      std::max(deadline, Clock::now() + std::chrono::seconds(OUTPUT_GRACE_SECONDS));
  if (!_changed.wait_until(lock, output_deadline, [&] { return _open_streams == 0; })) {
    return std::nullopt;
  }
  return _status;
}

void ChildProcess::send_signal(int signal_number) {
  if (!_status) {
    ::kill(_pid, signal_number);
  }
}

std::string ChildProcess::out() const {
  std::lock_guard lock(_mutex);
  return _out;
}

std::string ChildProcess::err() const {
  std::lock_guard lock(_mutex);
  return _err;
}

ToolResult run_tool(const std::vector<std::string>& argv,
                    const std::vector<std::string>& environment, double timeout_seconds) {
  ChildProcess tool(argv, environment);
  ToolResult result;
  result.status = tool.wait_exit(timeout_seconds);
  result.out = tool.out();
  return result;
}

}  // namespace pelorin::testing
