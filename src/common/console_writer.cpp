/*
 * Lines pass through a bounded queue to one thread that hands them to the output, so a slow reader
 * costs lines rather than the caller's time. push wakes that thread through _wake, and the thread
 * announces each finished entry through _progress, which flush waits on. _mutex guards the queue
 * and the counters but is released while the output runs.
 */
#include "common/console_writer.h"

#include <chrono>

#include "common/named_thread.h"

namespace pelorin {

ConsoleWriter::ConsoleWriter(Output output, FailureReport report, std::size_t max_lines,
                             std::size_t max_bytes)
    : _output(std::move(output)),
      _report(std::move(report)),
      _max_lines(max_lines),
      _max_bytes(max_bytes) {
  // Started in the body, once the members that run uses are initialised.
  _thread = start_named_thread("console", [this] { run(); });
}

ConsoleWriter::~ConsoleWriter() {
  {
    std::lock_guard lock(_mutex);
    _stopping = true;
  }
  _wake.notify_all();
  _thread.join();
}

void ConsoleWriter::push(std::string_view line) {
  {
    std::lock_guard lock(_mutex);
    if (_queue.size() >= _max_lines || _queued_bytes + line.size() > _max_bytes) {
      // One marker in the dropped lines' place; it may go one past the limit.
      if (!_queue.empty() && _queue.back().dropped > 0) {
        // The marker was counted in _pushed when it was queued; counting it again would leave
        // flush waiting for an entry that never comes.
        ++_queue.back().dropped;
        return;
      }
      _queue.push_back(Entry{{}, 1});
    } else {
      _queue.push_back(Entry{std::string(line), 0});
      _queued_bytes += line.size();
    }
    ++_pushed;
  }
  _wake.notify_one();
}

bool ConsoleWriter::flush(double idle_timeout_seconds) {
  const auto idle = std::chrono::duration<double>(idle_timeout_seconds);
  std::unique_lock lock(_mutex);
  const std::uint64_t target = _pushed;
  while (_handled < target) {
    // The time-out restarts whenever an entry is handled: ten entries at 1 second each pass a
    // 2-second limit.
    const std::uint64_t before = _handled;
    if (!_progress.wait_for(lock, idle, [&] { return _handled != before; })) {
      return false;
    }
  }
  return true;
}

void ConsoleWriter::run() {
  std::unique_lock lock(_mutex);
  for (;;) {
    _wake.wait(lock, [this] { return _stopping || !_queue.empty(); });
    if (_queue.empty()) {
      return;  // stopping, and everything is written
    }
    Entry entry = std::move(_queue.front());
    _queue.pop_front();
    _queued_bytes -= entry.line.size();
    lock.unlock();
    write(entry);
    lock.lock();
    // Counted only after the write, and also once the output has failed, so flush still ends.
    ++_handled;
    _progress.notify_all();
  }
}

void ConsoleWriter::write(const Entry& entry) {
  if (_failed) {
    return;
  }
  std::string text;
  if (entry.dropped > 0) {
    text = "[console] " + std::to_string(entry.dropped) +
           (entry.dropped == 1 ? " line" : " lines") + " dropped: the output was not read in time.";
  }
  const std::optional<std::string> failure = _output(entry.dropped > 0 ? text : entry.line);
  if (failure) {
    _failed = true;
    if (_report) {
      _report("[console] Cannot write to the standard output (" + *failure +
              "); the board is still served, but no more messages are printed.");
    }
  }
}

}  // namespace pelorin
