/*
 * Runs a program and gathers its two output streams on one reader thread each, so that neither
 * pipe can fill up and block it. The readers append under `_mutex` and signal `_changed`, on which
 * the waiting methods sleep. The exit status is kept in `_status` once the program is reaped. That
 * field is not under the mutex, so waiting and signalling belong on one thread.
 */
#include "integration/tray_fallback/child_process.h"

#include "support/spawn.h"

#include <signal.h>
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

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& environment) {
  const SpawnedProgram program = spawn_with_pipes(argv, environment, false);
  _pid = program.pid;
  _out_reader = std::thread([this, fd = program.out_fd] { _read(fd, _out); });
  _err_reader = std::thread([this, fd = program.err_fd] { _read(fd, _err); });
}

// Grows harsher in steps: SIGTERM with 5 s to end, then SIGKILL. The readers must be joined, since
// destroying a joinable thread terminates the process; the join lasts until both streams are
// closed.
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
  read_to_end(fd, [&](std::string_view chunk) {
    std::lock_guard lock(_mutex);
    into.append(chunk);
    _changed.notify_all();
  });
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
      // A program ended by SIGTERM (15) gives 143.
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
  // With a time-out of 0 the output still gets 5 s; with 20 s and an exit after 3 s, the limit
  // stays at 20 s.
  const Clock::time_point output_deadline =
      std::max(deadline, Clock::now() + std::chrono::seconds(OUTPUT_GRACE_SECONDS));
  if (!_changed.wait_until(lock, output_deadline, [&] { return _open_streams == 0; })) {
    return std::nullopt;
  }
  return _status;
}

// Once reaped, the pid may belong to another process, so nothing is sent.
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

// On a time-out the status is empty and `out` holds what came so far; the destructor then ends the
// tool.
ToolResult run_tool(const std::vector<std::string>& argv,
                    const std::vector<std::string>& environment, double timeout_seconds) {
  ChildProcess tool(argv, environment);
  ToolResult result;
  result.status = tool.wait_exit(timeout_seconds);
  result.out = tool.out();
  return result;
}

}  // namespace pelorin::testing
