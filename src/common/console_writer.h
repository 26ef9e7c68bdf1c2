#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace pelorin {

// Lines that wait for a slow console, at most: beyond either limit new lines are dropped and
// counted, so whoever prints never waits for the reader of the output.
inline constexpr std::size_t CONSOLE_QUEUE_MAX_LINES = 4096;
inline constexpr std::size_t CONSOLE_QUEUE_MAX_BYTES = 1048576;

// Writes lines to an output on a thread of its own ("console"), in the order they came. Where
// lines had to be dropped, one line in their place says how many. When the output fails (its
// reader went away) the failure is reported once and the lines after it are dropped.
class ConsoleWriter {
 public:
  // Writes one line and its line end; returns why it failed, or nothing on success.
  using Output = std::function<std::optional<std::string>(std::string_view line)>;
  using FailureReport = std::function<void(std::string_view message)>;

  ConsoleWriter(Output output, FailureReport report,
                std::size_t max_lines = CONSOLE_QUEUE_MAX_LINES,
                std::size_t max_bytes = CONSOLE_QUEUE_MAX_BYTES);
  // Writes what is queued, then ends the thread.
  ~ConsoleWriter();
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;

  // Queues the line; never waits for the output.
  void push(std::string_view line);
  // Waits until every line pushed so far is written (or dropped). Gives up, returning false,
  // when the output has taken no line for idle_timeout_seconds.
  bool flush(double idle_timeout_seconds);

 private:
  struct Entry {
    std::string line;
    std::size_t dropped = 0;  // > 0: stands for this many dropped lines
  };

  void run();
  void write(const Entry& entry);

  Output _output;
  FailureReport _report;
  std::size_t _max_lines;
  std::size_t _max_bytes;
  std::mutex _mutex;
  std::condition_variable _wake;
  std::condition_variable _progress;
  std::deque<Entry> _queue;
  std::size_t _queued_bytes = 0;
  std::uint64_t _pushed = 0;   // entries queued, ever
  std::uint64_t _handled = 0;  // entries written or dropped, ever
  bool _stopping = false;
  bool _failed = false;  // touched by the writer thread only
  std::thread _thread;
};

}  // namespace pelorin
