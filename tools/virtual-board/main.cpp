// pelorin-virtual-board: a board on a pseudo-terminal, for running the host without hardware.
#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "board_report.h"
#include "common/number_text.h"
#include "live_view.h"
#include "platform/linux/virtual_board_ports.h"
#include "version.h"
#include "virtual_board.h"

namespace {

// Set in the signal handler and read by the main loop; atomic because a signal can arrive at any
// moment.
std::atomic<bool> INTERRUPTED{false};

// Only stores the flag, since little else is allowed inside a signal handler. The main loop sees
// it on its next pass and ends in the normal way, so the summary is still written.
extern "C" void on_signal(int) {
  INTERRUPTED.store(true);
}

constexpr double VIEW_REFRESH_SECONDS = 0.5;
// Usage errors end with status 2, as in the other programs; CLI11's own codes are not that.
constexpr int USAGE_ERROR_STATUS = 2;

}  // namespace

// CLI11's setup throws only on a fault in this code (a name given twice), which terminate names.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  using namespace pelorin::board;
  CLI::App app{"Virtual Pelorin board on a pseudo-terminal"};
  app.set_version_flag("--version", std::string("pelorin-virtual-board ") + pelorin::HOST_VERSION,
                       "Print the version and exit");
  BoardOptions options;
  std::string link;
  std::string screen = "splash";
  std::string log_path;
  std::string summary_path;
  // Zero leaves each of these three times switched off.
  double duration = 0;
  double drop_after = 0;
  double reappear_after = 0;
  bool view = false;
  bool quiet = false;
  app.add_option("--link", link, "Create a symlink to the pseudo-terminal at this path");
  app.add_option("--screen", screen,
                 "Screen to show: splash, media, resources, temps, process, sysinfo, clock, "
                 "weather, contact, settings, screensaver, or its id")
      ->capture_default_str();
  app.add_option("--cycle", options.cycle_seconds, "Walk all screens, this many seconds each");
  app.add_option("--toggle", options.toggle_seconds,
                 "Switch the screen's streams off and on again every this many seconds");
  app.add_option("--boot", options.boot_seconds, "Seconds from the host's opening to REQ:INIT")
      ->capture_default_str();
  app.add_option("--firmware", options.firmware_version, "Firmware version to report")
      ->capture_default_str();
  app.add_option("--log", log_path, "Write every received line and event with a timestamp");
  app.add_option("--summary", summary_path, "Write a JSON summary here on exit");
  app.add_option("--duration", duration, "End after this many seconds");
  app.add_option("--drop-after", drop_after, "Close the pseudo-terminal after this many seconds");
  app.add_option("--reappear-after", reappear_after,
                 "Recreate it this many seconds after the drop (same --link)");
  app.add_flag("--view", view, "Show the current screen as the host fills it");
  app.add_flag("--quiet", quiet, "Print only the port path and violations");
  bool unlisted = false;
  app.add_flag("--unlisted", unlisted,
               "Keep the board out of the hosts' port lists (it is listed under "
               "$XDG_RUNTIME_DIR/pelorin/boards otherwise)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // exit prints the message and returns 0 for --help and --version, which CLI11 also reports as
    // parse errors. Real errors become the usage status.
    const int status = app.exit(error);
    return status == 0 ? 0 : USAGE_ERROR_STATUS;
  }

  auto chosen = find_screen(screen);
  if (!chosen) {
    std::cerr << "Unknown screen: " << screen << '\n';
    return 2;
  }
  options.screen_id = chosen->id;
  if (!link.empty()) {
    options.link_path = link;
  }
  // The lines go to the listener and the counters instead, so a long run does not pile them up in
  // memory.
  options.keep_lines = false;
  if (!unlisted) {
    if (const auto folder = pelorin::platform::virtual_board_folder()) {
      options.publish_folder = folder->string();
    } else if (!quiet) {
      std::cerr << "Not in the port lists: XDG_RUNTIME_DIR is not set\n";
    }
  }

  // The log, its mutex and stamp are declared before the board and so outlive it; the listeners,
  // which run on the board's thread, hold references to them.
  std::ofstream log;
  if (!log_path.empty()) {
    log.open(log_path);
    if (!log) {
      std::cerr << "Cannot write " << log_path << '\n';
      return 2;
    }
  }
  const double start = board_clock();
  std::mutex log_mutex;
  auto stamp = [&](const char* tag, const std::string& text) {
    if (!log.is_open()) {
      return;
    }
    std::lock_guard lock(log_mutex);
    log << pelorin::format_fixed(board_clock() - start, 6) << ' ' << tag << ' ' << text << '\n';
    // Flushed after each entry, so the log can be followed live and keeps its last entries if the
    // program is killed.
    log.flush();
  };

  VirtualBoard board(options);
  // Set before start, because the board's thread may report events as soon as it runs.
  board.set_listener(
      [&](const ReceivedLine& line) {
        stamp("RX", line.text);
        if (!line.violation.empty()) {
          stamp("BAD", line.violation);
          // Printed even with --quiet, with at most 100 bytes of the line; the log gets the whole
          // line.
          std::cerr << "violation: " << line.violation << ": " << line.text.substr(0, 100) << '\n';
        }
      },
      [&](const std::string& event) {
        stamp("EV", event);
        // rfind from position 0 tests only the start of the text, which leaves out both "TX " and
        // "TX-RAW " events. With --view, printed events would break up the drawn screen.
        if (!quiet && !view && event.rfind("TX", 0) != 0) {
          std::cout << event << std::endl;
        }
      });
  try {
    board.start();
  } catch (const std::exception& error) {
    std::cerr << "Cannot start the virtual board: " << error.what() << '\n';
    return 1;
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  // endl flushes, so a script that reads this through a pipe gets the path at once.
  std::cout << "Virtual board ready on " << board.port_path() << std::endl;
  if (const auto listed = board.published_path(); listed && !quiet) {
    std::cout << "Listed in the hosts' port lists as " << *listed << std::endl;
  }

  // Together with reappeared this allows one drop and one return per run. With --drop-after 10 and
  // --reappear-after 5 the port goes at about 10 s and comes back at about 15 s.
  std::optional<double> dropped_at;
  bool reappeared = false;
  double next_view = 0;
  while (!INTERRUPTED.load()) {
    const double now = board_clock() - start;
    if (duration > 0 && now >= duration) {
      break;
    }
    if (drop_after > 0 && !dropped_at && now >= drop_after) {
      board.drop();
      dropped_at = now;
    }
    if (dropped_at && reappear_after > 0 && !reappeared && now >= *dropped_at + reappear_after) {
      board.reappear();
      reappeared = true;
    }
    if (view && now >= next_view) {
      next_view = now + VIEW_REFRESH_SECONDS;
      // The escape codes move the cursor to the top left and clear the terminal, so each view
      // replaces the last.
      std::cout << "\033[H\033[2J" << render_live_view(board.snapshot(), board.port_path())
                << std::flush;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // stop waits for the board's thread to end, so the summary taken next is final.
  board.stop();
  const BoardSummary summary = board.summary();
  if (!summary_path.empty()) {
    std::ofstream(summary_path) << summary_json(summary) << '\n';
  }
  if (!quiet) {
    std::cout << '\n' << summary_text(summary) << std::flush;
  }
  // Status 3 tells a script that the run itself worked but the host broke the grammar; 1 is a
  // failed start and 2 a usage error.
  return summary.violations.empty() ? 0 : 3;
}
