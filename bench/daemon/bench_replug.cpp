// Replug latency of pelorin-daemon: the real daemon runs with --port on a symlink to a virtual
// board's pseudo-terminal. Each round unplugs the board (its pty closes, so the open session
// fails, and the link goes away) for a given length, then plugs it in again behind the same
// link, and prints the time from the replug to the daemon opening the port and to its
// "HOST:HELLO" on the board. Lengths just past a step of the reconnect back-off show what the
// back-off costs.
// Usage: bench_replug [LONGEST_SECONDS]   (default 8: the unplugs up to 7.5 s, under a minute
// in all; 40 adds the 16 s and 32 s ones)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/spawn_logged.h"
#include "virtual_board.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using pelorin::board::board_clock;

constexpr double UNPLUG_SECONDS[] = {0.5, 1.2, 3.2, 7.5, 16.0, 32.0};
constexpr double DEFAULT_LONGEST_SECONDS = 8.0;
constexpr double CONNECT_TIMEOUT_SECONDS = 60.0;

// Board events with the time at which the board thread told them.
class BoardEvents {
 public:
  void record(const std::string& text) {
    {
      std::lock_guard lock(_mutex);
      _events.push_back({board_clock(), text});
    }
    _changed.notify_all();
  }

  // The time of the first event from index `from` on that begins with prefix.
  std::optional<double> wait_for(const std::string& prefix, std::size_t from,
                                 double timeout_seconds) {
    std::unique_lock lock(_mutex);
    std::optional<double> found;
    _changed.wait_for(lock, std::chrono::duration<double>(timeout_seconds), [&] {
      for (std::size_t i = from; i < _events.size(); ++i) {
        if (_events[i].second.rfind(prefix, 0) == 0) {
          found = _events[i].first;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::size_t count() {
    std::lock_guard lock(_mutex);
    return _events.size();
  }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  std::vector<std::pair<double, std::string>> _events;
};

pid_t spawn_daemon(const fs::path& binary, const std::string& port, const fs::path& dir) {
  std::vector<std::string> texts = {binary.string(), "--port", port};
  std::vector<std::string> env_texts = {"HOME=" + (dir / "home").string(),
                                        "XDG_CONFIG_HOME=" + (dir / "home/.config").string(),
                                        "PELORIN_WEBSITE_URL=http://127.0.0.1:9",
                                        "PELORIN_GEOLOCATION_BASE_URL=http://127.0.0.1:9",
                                        "PELORIN_FORECAST_BASE_URL=http://127.0.0.1:9",
                                        "PELORIN_GEOCODING_BASE_URL=http://127.0.0.1:9"};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    if (text.rfind("HOME=", 0) != 0 && text.rfind("XDG_CONFIG_HOME=", 0) != 0 &&
        text.rfind("PELORIN_", 0) != 0) {
      env_texts.push_back(text);
    }
  }
  return pelorin::bench::spawn_logged(texts, env_texts, (dir / "daemon.log").string());
}

// The time at which the board read the daemon's "HOST:HELLO" of the given session.
std::optional<double> wait_for_hello(pelorin::board::VirtualBoard& board, int session) {
  std::optional<double> at;
  board.wait_until(
      [&](const std::vector<pelorin::board::ReceivedLine>& lines) {
        for (auto it = lines.rbegin(); it != lines.rend() && it->session >= session; ++it) {
          if (it->session == session && it->text == "HOST:HELLO") {
            at = it->time;
          }
        }
        return at.has_value();
      },
      CONNECT_TIMEOUT_SECONDS);
  return at;
}

struct Round {
  double unplugged = 0;
  double to_open = 0;
  double to_hello = 0;
};

// Unplugs for the given length and plugs in again; the figures of the new session.
std::optional<Round> replug(pelorin::board::VirtualBoard& board, BoardEvents& events,
                            double seconds, int session) {
  const std::size_t before_drop = events.count();
  board.drop();
  const auto dropped = events.wait_for("dropped", before_drop, CONNECT_TIMEOUT_SECONDS);
  if (!dropped) {
    return std::nullopt;
  }
  std::this_thread::sleep_until(
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(*dropped + seconds - board_clock())));
  const std::size_t before_replug = events.count();
  board.reappear();
  const auto replugged = events.wait_for("reappeared", before_replug, CONNECT_TIMEOUT_SECONDS);
  const auto opened = events.wait_for("session " + std::to_string(session) + " started",
                                      before_replug, CONNECT_TIMEOUT_SECONDS);
  const auto hello = wait_for_hello(board, session);
  if (!replugged || !opened || !hello) {
    return std::nullopt;
  }
  return Round{*replugged - *dropped, *opened - *replugged, *hello - *replugged};
}

}  // namespace

int main(int argc, char** argv) {
  const double longest = argc > 1 ? std::atof(argv[1]) : DEFAULT_LONGEST_SECONDS;
  const fs::path binary = pelorin::bench::daemon_beside(argv[0]);
  if (!fs::exists(binary)) {
    std::fprintf(stderr, "pelorin-daemon not found at %s\n", binary.c_str());
    return 1;
  }
  const fs::path dir = fs::temp_directory_path() / ("pelorin-replug-" + std::to_string(::getpid()));
  fs::create_directories(dir / "home/.config");

  pelorin::board::BoardOptions options;
  options.link_path = (dir / "board").string();
  BoardEvents events;
  pelorin::board::VirtualBoard board(options);
  board.set_listener(nullptr, [&events](const std::string& text) { events.record(text); });
  board.start();

  const pid_t pid = spawn_daemon(binary, *options.link_path, dir);
  if (pid < 0) {
    std::perror("posix_spawn");
    return 1;
  }
  bool fine = wait_for_hello(board, 1).has_value();
  if (!fine) {
    std::fprintf(stderr, "the daemon never greeted the board\n");
  }
  std::printf(
      "pelorin-daemon --port <symlink to a pty board>: unplug (pty closed, link removed), replug "
      "(new pty behind the link)\n"
      "  HOST:HELLO follows the opening after the daemon's settle wait\n");
  int session = 1;
  for (const double seconds : UNPLUG_SECONDS) {
    if (!fine || seconds > longest) {
      break;
    }
    const auto round = replug(board, events, seconds, ++session);
    if (!round) {
      std::printf("  unplugged %5.1f s: the daemon did not reconnect within %.0f s\n", seconds,
                  CONNECT_TIMEOUT_SECONDS);
      fine = false;
      break;
    }
    std::printf("  unplugged %5.1f s: replug -> port opened %6.2f s, -> HOST:HELLO %6.2f s\n",
                round->unplugged, round->to_open, round->to_hello);
    std::fflush(stdout);
  }
  if (longest < UNPLUG_SECONDS[std::size(UNPLUG_SECONDS) - 1]) {
    std::printf("  (unplugs longer than %.1f s skipped; give 40 as argument for all)\n", longest);
  }
  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  board.stop();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return fine ? 0 : 1;
}
