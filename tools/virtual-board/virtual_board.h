#pragma once

#include <array>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "board_screens.h"
#include "host_line_grammar.h"
#include "platform/linux/virtual_board_ports.h"

// A board on a pseudo-terminal: the host opens its slave side like a USB serial port. Each
// opening by the host is a board restart: after the boot delay it sends "REQ:INIT", its
// version, the screen and that screen's stream requests, then answers what the host sends.
namespace pelorin::board {

struct BoardOptions {
  std::optional<std::string> link_path;  // a stable symlink to the pty
  // Where the board lists itself for the hosts' port lists (platform::virtual_board_folder());
  // absent: not listed.
  std::optional<std::string> publish_folder;
  int screen_id = 1;
  double cycle_seconds = 0;            // walk all screens, this long on each
  double toggle_seconds = 0;           // switch the screen's streams off and on again this often
  std::vector<Stream> toggle_streams;  // which ones; empty: all of the screen's
  double boot_seconds = 0.8;           // from the host's opening to "REQ:INIT"
  std::string firmware_version = "0.1.1";
  bool keep_lines = true;  // keep every received line for received(); off for long runs
};

struct ReceivedLine {
  double time = 0;  // monotonic seconds
  int session = 0;
  std::string text;
  HostLineKind kind = HostLineKind::unknown;
  std::string violation;  // grammar or framing; empty when fine
};

struct Spacing {
  long count = 0;  // lines of this kind
  long gaps = 0;   // spacings measured
  double min = 0;
  double max = 0;
  double total = 0;
};

struct BoardSummary {
  int sessions = 0;
  long lines = 0;
  long heartbeats = 0;
  std::map<std::string, Spacing> kinds;  // by kind name
  std::vector<std::string> violations;
  std::map<std::string, std::vector<double>> latencies;  // stream name -> seconds
};

// What the board knows of the host's latest data, for the live view.
struct BoardSnapshot {
  int screen_id = 1;
  bool host_connected = false;
  int sessions = 0;
  long lines = 0;
  long heartbeats = 0;
  long violations = 0;
  std::map<HostLineKind, std::string> latest;  // last line of each kind
  std::vector<std::string> process_rows;
};

class VirtualBoard {
 public:
  explicit VirtualBoard(BoardOptions options);
  ~VirtualBoard();
  VirtualBoard(const VirtualBoard&) = delete;
  VirtualBoard& operator=(const VirtualBoard&) = delete;

  // Creates the pseudo-terminal and starts the board thread. Throws std::runtime_error.
  void start();
  void stop();

  // What the host should open: the link when one was asked for, else the pty's own path.
  std::string port_path() const;
  // The board's entry in the port lists, while it is published.
  std::optional<std::string> published_path() const;

  // Raw bytes to the host, as they are.
  void send(std::string bytes);
  // Switches to a screen: off what it does not show, on what it shows, then "SCREEN:".
  void show_screen(int id);
  // Unplugged: the pty closes (the host sees a hang-up) and the link goes away.
  void drop();
  // Plugged in again: a new pty behind the same link.
  void reappear();
  // A board that stops reading lets the host's writes pile up until they block.
  void set_reading(bool reading);
  // Bytes the board has queued for the host that the host has not taken yet.
  std::size_t unsent_bytes() const;

  bool host_connected() const;
  std::vector<ReceivedLine> received() const;
  BoardSummary summary() const;
  BoardSnapshot snapshot() const;
  // Waits until the predicate holds over the received lines, or the time-out passes.
  bool wait_until(const std::function<bool(const std::vector<ReceivedLine>&)>& predicate,
                  double timeout_seconds) const;
  // Waits until the host has the port open (true) or has closed it (false).
  bool wait_for_connection(bool connected, double timeout_seconds) const;
  // Told of every received line and of board events ("session 2 started", ...), on the board
  // thread.
  void set_listener(std::function<void(const ReceivedLine&)> on_line,
                    std::function<void(const std::string&)> on_event);

 private:
  struct Pty;
  void _run();
  void _open_pty();
  void _close_pty();
  void _wake();
  void _on_host_opened(double now);
  void _on_host_closed(double now);
  void _boot(double now);
  void _read_host(double now);
  void _handle_line(std::string text, double now);
  void _queue(const std::string& line, double now);
  void _flush_outbox();
  void _switch_screen(int id, double now);
  void _event(const std::string& text);
  double _next_deadline(double now) const;
  void _run_timers(double now);

  BoardOptions _options;
  std::unique_ptr<platform::PublishedBoard> _published;
  std::unique_ptr<Pty> _pty;
  int _wake_fd = -1;
  std::thread _thread;

  mutable std::mutex _mutex;
  mutable std::condition_variable _changed;
  bool _stopping = false;
  bool _connected = false;
  bool _drop_requested = false;
  bool _reappear_requested = false;
  bool _reading = true;
  std::size_t _unsent = 0;
  std::vector<std::string> _to_send;  // from other threads
  std::vector<int> _screen_requests;  // from other threads
  std::string _path;

  // Board thread (read by the getters under _mutex).
  std::vector<ReceivedLine> _lines;
  BoardSummary _summary;
  BoardSnapshot _snapshot;
  HostStreamChecker _framing;
  std::string _partial;
  std::string _outbox;
  int _screen_id;
  int _session = 0;
  std::optional<double> _boot_at;
  double _next_cycle = 0;
  double _next_toggle = 0;
  std::map<HostLineKind, double> _last_seen;
  std::map<Stream, double> _awaiting_first;  // stream -> time its "ON" went out
  std::function<void(const ReceivedLine&)> _on_line;
  std::function<void(const std::string&)> _on_event;
};

double board_clock();

}  // namespace pelorin::board
