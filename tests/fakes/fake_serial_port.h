#pragma once

// A serial port on a driven clock: the board's bytes are scripted with the time at which they
// arrive, and a wait for input advances the ManualClock instead of sleeping. So a session loop
// runs its passes without real time passing. What arrived is cut into lines by the real ports'
// platform::LineFramer, and only whole lines are handed out. One thread drives it; interrupt_wait()
// may come from any.

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/manual_clock.h"
#include "platform/line_framer.h"
#include "platform/serial_port.h"

namespace pelorin::fakes {

class FakeSerialPort : public platform::SerialPort {
 public:
  struct Written {
    double at;
    std::string bytes;
  };

  explicit FakeSerialPort(ManualClock& clock, std::string name = "/dev/fake")
      : _clock(clock), _name(std::move(name)) {}

  // The board sends these bytes at the given clock time (now when omitted).
  void board_sends(std::string bytes, std::optional<double> at = std::nullopt) {
    _incoming.push_back({at.value_or(_clock.now()), std::move(bytes)});
  }

  // Called at the start of every wait, with the clock's time; tests stop the loop from here.
  // wait_timeouts.back() is then the time-out of that wait.
  std::function<void(double now)> on_wait;

  // After this many more writes, every access to the port fails as a lost port.
  std::optional<int> fail_after_writes;
  // Set by cancel(); every access fails from then on.
  std::atomic<bool> cancelled{false};
  bool lost = false;

  // Only whole lines count, as on the real ports: the start of a line is held until it ends.
  std::size_t bytes_waiting() override {
    check();
    take_in();
    return _framer.whole_line_bytes();
  }

  // As the real ports read with no time left: the next whole line (up to and including "\n",
  // at most MAX_LINE_BYTES), else "". Reading never moves the clock.
  std::string read_line() override {
    check();
    return platform::read_line_within(
        _framer, 0.0, [this] { return _clock.now(); }, [this](double) { return take_in(); });
  }

  // Moves the clock on to the arrival that ends a line, or by the whole time-out.
  bool wait_for_input(double timeout_seconds) override {
    check();
    ++waits;
    wait_timeouts.push_back(timeout_seconds);
    if (on_wait) {
      on_wait(_clock.now());
    }
    if (_interrupted.exchange(false)) {
      return false;
    }
    const double until = _clock.now() + timeout_seconds;
    take_in();
    while (!_framer.has_line()) {
      if (_incoming.empty() || _incoming.front().first > until) {
        _clock.advance(until - _clock.now());
        return false;
      }
      _clock.advance(std::max(0.0, _incoming.front().first - _clock.now()));
      take_in();
    }
    return true;
  }

  void interrupt_wait() override { _interrupted = true; }
  void cancel() override {
    cancelled = true;
    _interrupted = true;
  }

  void write(std::string_view bytes) override {
    check();
    if (fail_after_writes) {
      if (*fail_after_writes <= 0) {
        lost = true;
        check();
      }
      --*fail_after_writes;
    }
    writes.push_back({_clock.now(), std::string(bytes)});
  }

  void flush() override {
    check();
    ++flushes;
  }
  bool is_open() const override { return !_closed; }
  void close() override { _closed = true; }
  const std::string& name() const override { return _name; }

  // Every line the host wrote, split at "\n", with the time of its write.
  std::vector<std::pair<double, std::string>> lines() const {
    std::vector<std::pair<double, std::string>> out;
    for (const auto& w : writes) {
      std::size_t start = 0;
      while (start < w.bytes.size()) {
        const std::size_t end = w.bytes.find('\n', start);
        const std::size_t stop = end == std::string::npos ? w.bytes.size() : end;
        out.emplace_back(w.at, w.bytes.substr(start, stop - start));
        start = stop + 1;
      }
    }
    return out;
  }

  std::vector<std::string> line_texts() const {
    std::vector<std::string> out;
    for (auto& [at, text] : lines()) {
      out.push_back(text);
    }
    return out;
  }

  std::vector<Written> writes;
  int flushes = 0;
  int waits = 0;
  // The time-out of every wait, in order; the last one is that of the wait now running.
  std::vector<double> wait_timeouts;

 private:
  // Moves what has arrived by now into the framer; false when nothing had.
  bool take_in() {
    bool took = false;
    while (!_incoming.empty() && _incoming.front().first <= _clock.now()) {
      _framer.append(_incoming.front().second);
      _incoming.pop_front();
      took = true;
    }
    return took;
  }

  void check() const {
    if (lost) {
      throw platform::SerialError("port " + _name + " hung up");
    }
    if (cancelled) {
      throw platform::SerialError("port " + _name + " was closed: the host is stopping");
    }
  }

  ManualClock& _clock;
  std::string _name;
  std::deque<std::pair<double, std::string>> _incoming;
  platform::LineFramer _framer;
  std::atomic<bool> _interrupted{false};
  bool _closed = false;
};

}  // namespace pelorin::fakes
