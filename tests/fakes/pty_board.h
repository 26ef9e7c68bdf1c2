#pragma once

// A board on a real pseudo-terminal: the host opens slave_path() like a serial port, and the
// test reads what the host wrote and writes board lines through the master side.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pelorin::fakes {

class PtyBoard {
 public:
  PtyBoard() {
    char name[256] = {};
    if (::openpty(&_master, &_slave, name, nullptr, nullptr) != 0) {
      throw std::runtime_error("openpty failed");
    }
    _slave_path = name;
    _reader = std::thread([this] { read_loop(); });
  }
  PtyBoard(const PtyBoard&) = delete;
  PtyBoard& operator=(const PtyBoard&) = delete;
  ~PtyBoard() {
    close_master();
    if (_slave >= 0) {
      ::close(_slave);
    }
  }

  const std::string& slave_path() const { return _slave_path; }

  void send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(_master, bytes.data() + done, bytes.size() - done);
      if (n <= 0) {
        throw std::runtime_error("board write failed");
      }
      done += static_cast<std::size_t>(n);
    }
  }

  // Sends the pieces one after another with a pause between each two, as a board that is busy
  // in the middle of a line does.
  void send_with_pauses(const std::vector<std::string>& pieces, std::chrono::milliseconds pause) {
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) {
        std::this_thread::sleep_for(pause);
      }
      send(pieces[i]);
    }
  }

  // Sends as much of the bytes as the pty takes without waiting; the count sent.
  std::size_t send_what_fits(const std::string& bytes) {
    const int flags = ::fcntl(_master, F_GETFL);
    ::fcntl(_master, F_SETFL, flags | O_NONBLOCK);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(_master, bytes.data() + done, bytes.size() - done);
      if (n <= 0) {
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    ::fcntl(_master, F_SETFL, flags);
    return done;
  }

  // Hangs the line up: the host's side of the pty sees a hang-up.
  void close_master() {
    {
      std::lock_guard lock(_mutex);
      if (_master < 0) {
        return;
      }
      _stopping = true;
    }
    if (_reader.joinable()) {
      _reader.join();
    }
    ::close(_master);
    _master = -1;
  }

  // A board that stops reading: what the host writes piles up in the pty until its writes block.
  void set_reading(bool reading) {
    std::lock_guard lock(_mutex);
    _reading = reading;
  }

  // Bytes the host wrote that the board has not read yet.
  std::size_t unread_bytes() {
    std::lock_guard lock(_mutex);
    int count = 0;
    if (_master < 0 || ::ioctl(_master, FIONREAD, &count) != 0) {
      return 0;
    }
    return static_cast<std::size_t>(count);
  }

  // Waits until the host's writes are stuck: bytes wait unread and their count stays put.
  bool wait_until_host_blocked(double timeout_seconds = 20.0) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(timeout_seconds));
    std::size_t last = 0;
    int steady = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::size_t now = unread_bytes();
      steady = now > 0 && now == last ? steady + 1 : 0;
      last = now;
      if (steady >= 10) {
        return true;  // unchanged for half a second
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Waits for the first line from index `from` on that begins with prefix; its index.
  std::optional<std::size_t> wait_for_line(const std::string& prefix, std::size_t from = 0,
                                           double timeout_seconds = 10.0) {
    std::unique_lock lock(_mutex);
    std::optional<std::size_t> found;
    _changed.wait_for(lock, std::chrono::duration<double>(timeout_seconds), [&] {
      for (std::size_t i = from; i < _lines.size(); ++i) {
        if (_lines[i].rfind(prefix, 0) == 0) {
          found = i;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(_mutex);
    return _lines;
  }

  std::size_t line_count() {
    std::lock_guard lock(_mutex);
    return _lines.size();
  }

  // When each line arrived, on the steady clock, in the order of lines().
  std::vector<std::chrono::steady_clock::time_point> arrival_times() {
    std::lock_guard lock(_mutex);
    return _arrivals;
  }

 private:
  bool reading() {
    std::lock_guard lock(_mutex);
    return _reading;
  }

  void read_loop() {
    std::string partial;
    char buffer[4096];
    for (;;) {
      {
        std::lock_guard lock(_mutex);
        if (_stopping) {
          return;
        }
      }
      if (!reading()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      pollfd pfd{_master, POLLIN, 0};
      if (::poll(&pfd, 1, 20) <= 0) {
        continue;
      }
      const ssize_t n = ::read(_master, buffer, sizeof buffer);
      if (n <= 0) {
        // EIO while no slave is open; the host may open it again.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      partial.append(buffer, static_cast<std::size_t>(n));
      const auto arrived = std::chrono::steady_clock::now();
      std::lock_guard lock(_mutex);
      for (std::size_t end; (end = partial.find('\n')) != std::string::npos;) {
        _lines.push_back(partial.substr(0, end));
        _arrivals.push_back(arrived);
        partial.erase(0, end + 1);
      }
      _changed.notify_all();
    }
  }

  int _master = -1;
  int _slave = -1;
  std::string _slave_path;
  std::mutex _mutex;
  std::condition_variable _changed;
  std::vector<std::string> _lines;
  std::vector<std::chrono::steady_clock::time_point> _arrivals;
  bool _stopping = false;
  bool _reading = true;
  std::thread _reader;
};

}  // namespace pelorin::fakes
