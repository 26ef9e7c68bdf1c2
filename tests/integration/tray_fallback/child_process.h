#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pelorin::testing {

// A program run with exactly the given environment, its standard output and standard error
// collected apart. The destructor ends a program that still runs.
class ChildProcess {
 public:
  // argv[0] is looked up in the PATH of `environment`.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits until the standard output holds a whole line (the text before its line end).
  std::optional<std::string> wait_for_line(double timeout_seconds);
  // The exit status (128 + signal when killed) once the program has ended and both streams
  // have been read to their end; absent when that has not happened within the time-out.
  std::optional<int> wait_exit(double timeout_seconds);
  void send_signal(int signal_number);
  std::string out() const;
  std::string err() const;
  pid_t pid() const { return _pid; }

 private:
  void _read(int fd, std::string& into);

  pid_t _pid = -1;
  std::optional<int> _status;
  mutable std::mutex _mutex;
  std::condition_variable _changed;
  std::string _out;
  std::string _err;
  int _open_streams = 2;
  std::thread _out_reader;
  std::thread _err_reader;
};

// Runs a short tool to its end (at most `timeout_seconds`): its status and standard output.
struct ToolResult {
  std::optional<int> status;
  std::string out;
};
ToolResult run_tool(const std::vector<std::string>& argv,
                    const std::vector<std::string>& environment, double timeout_seconds = 10.0);

}  // namespace pelorin::testing
