#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pelorin::testing {

// The real pelorin-daemon as a child process, its output collected line by line.
class DaemonProcess {
 public:
  // Environment overrides are added to (or replace in) this process's environment; an empty
  // value removes the variable.
  DaemonProcess(const std::vector<std::string>& args,
                const std::map<std::string, std::string>& environment);
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  static std::filesystem::path binary();

  // Waits until a whole output line contains the text.
  bool wait_for_output(const std::string& text, double timeout_seconds);
  std::vector<std::string> lines() const;
  std::string output() const;
  std::size_t count(const std::string& text) const;

  void interrupt();
  // SIGTERM, as a service manager stops a program.
  void terminate();
  // The exit status once the process has ended and its output has been read to the end, or
  // absent when that has not happened within the time-out.
  std::optional<int> wait_exit(double timeout_seconds);
  // CPU seconds (user + system) the process used so far.
  double cpu_seconds() const;
  pid_t pid() const { return _pid; }

 private:
  void _read_output(int fd);

  pid_t _pid = -1;
  std::optional<int> _status;
  std::thread _reader;
  mutable std::mutex _mutex;
  std::condition_variable _changed;
  std::vector<std::string> _lines;
  std::string _partial;
  bool _output_ended = false;
  static constexpr int OUTPUT_GRACE_SECONDS = 5;
};

// A private HOME with the weather services pointed at a closed local port, so a run touches
// neither the user's settings nor the network.
std::map<std::string, std::string> hermetic_environment(const std::filesystem::path& home);

}  // namespace pelorin::testing
