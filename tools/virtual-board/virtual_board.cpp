/*
 * Plays the board's end of the serial link on a pseudo-terminal: it notices a host opening or
 * closing the port, sends the boot, screen and stream commands, and checks and measures the lines
 * that come back. One thread, in _run, does the reading and writing. The public methods leave
 * requests under _mutex and wake that thread through an eventfd. Its results go into the summary,
 * the snapshot and, if asked for, the list of lines, which callers get as copies. Listeners are
 * called on the board's thread without the lock, and should be set before start to hear the first
 * events.
 */
#include "virtual_board.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

namespace pelorin::board {
namespace {

// While no host has the port open the master reports a hang-up at once on every poll, so the
// board looks again at this pace instead.
constexpr int CLOSED_PORT_CHECK_MS = 10;
// The longest wait in one poll, which also caps the waits for timers; a request ends it early
// through the eventfd.
constexpr int IDLE_WAIT_MS = 1000;
constexpr std::size_t VIOLATION_TEXT_LIMIT = 100;

// Reads errno, so it must come straight after the call that failed.
std::runtime_error system_failure(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

int milliseconds_until(double deadline, double now) {
  if (deadline <= now) {
    return 0;
  }
  // Rounded up so that poll does not return just before the deadline and spin: 0.4 ms left gives
  // 1, not 0. A deadline 5 s away gives 1000, and the caller works it out again after that.
  return static_cast<int>(std::min(std::ceil((deadline - now) * 1000.0), 1.0 * IDLE_WAIT_MS));
}

// Tries every value in turn, which needs unknown to stay the last one in HostLineKind.
std::vector<HostLineKind> kinds_of(Stream stream) {
  std::vector<HostLineKind> kinds;
  for (int k = 0; k <= static_cast<int>(HostLineKind::unknown); ++k) {
    if (carries(stream, static_cast<HostLineKind>(k))) {
      kinds.push_back(static_cast<HostLineKind>(k));
    }
  }
  return kinds;
}

}  // namespace

// Seconds on the steady clock, which a change of the system time does not move. Only differences
// between two readings mean anything.
double board_clock() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Destroying this does not close the master; _close_pty does that.
struct VirtualBoard::Pty {
  int master = -1;
  std::string slave_path;
};

VirtualBoard::VirtualBoard(BoardOptions options)
    : _options(std::move(options)), _screen_id(_options.screen_id) {
  _snapshot.screen_id = _screen_id;
}

// A thread that is still joinable when destroyed would end the program, so the destructor stops it
// first.
VirtualBoard::~VirtualBoard() {
  stop();
}

// The order matters: the thread needs the eventfd, _open_pty points the published entry at the new
// port, and the thread starts only when both are there. A failure is thrown to the caller.
void VirtualBoard::start() {
  _wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (_wake_fd < 0) {
    throw system_failure("eventfd");
  }
  if (_options.publish_folder) {
    _published = std::make_unique<platform::PublishedBoard>(*_options.publish_folder);
  }
  _open_pty();
  _thread = std::thread([this] { _run(); });
}

std::optional<std::string> VirtualBoard::published_path() const {
  if (!_published) {
    return std::nullopt;
  }
  return _published->link().string();
}

// Does nothing before start or on a second call, as the thread is then not joinable.
void VirtualBoard::stop() {
  {
    // The lock is released before the join, because the thread takes it on each pass and could not
    // end otherwise.
    std::lock_guard lock(_mutex);
    if (!_thread.joinable()) {
      return;
    }
    _stopping = true;
  }
  _wake();
  _thread.join();
  // The thread has ended by now, so nothing polls or writes these descriptors while they are
  // closed.
  _close_pty();
  _published.reset();
  ::close(_wake_fd);
  _wake_fd = -1;
}

std::string VirtualBoard::port_path() const {
  std::lock_guard lock(_mutex);
  return _path;
}

// Sends the bytes as they are, with no newline added. If no host has the port open when the thread
// takes them, they are dropped rather than kept for the next session.
void VirtualBoard::send(std::string bytes) {
  {
    std::lock_guard lock(_mutex);
    _to_send.push_back(std::move(bytes));
  }
  _wake();
}

void VirtualBoard::show_screen(int id) {
  {
    std::lock_guard lock(_mutex);
    _screen_requests.push_back(id);
  }
  _wake();
}

// Only a flag, so several calls before the thread's next pass count as one, and the port is still
// there when this returns.
void VirtualBoard::drop() {
  {
    std::lock_guard lock(_mutex);
    _drop_requested = true;
  }
  _wake();
}

// Has an effect only while the port is gone. If a drop is waiting too, the thread does the drop
// first.
void VirtualBoard::reappear() {
  {
    std::lock_guard lock(_mutex);
    _reappear_requested = true;
  }
  _wake();
}

// While off, the host's bytes stay in the kernel's buffer until it is full, as with a board that
// has stopped reading. A hang-up is still noticed.
void VirtualBoard::set_reading(bool reading) {
  {
    std::lock_guard lock(_mutex);
    _reading = reading;
  }
  _wake();
}

// What the last flush could not write.
std::size_t VirtualBoard::unsent_bytes() const {
  std::lock_guard lock(_mutex);
  return _unsent;
}

bool VirtualBoard::host_connected() const {
  std::lock_guard lock(_mutex);
  return _connected;
}

std::vector<ReceivedLine> VirtualBoard::received() const {
  std::lock_guard lock(_mutex);
  return _lines;
}

BoardSummary VirtualBoard::summary() const {
  std::lock_guard lock(_mutex);
  return _summary;
}

BoardSnapshot VirtualBoard::snapshot() const {
  std::lock_guard lock(_mutex);
  return _snapshot;
}

// The predicate runs with _mutex held, so it must not call the board's methods that take it. It
// sees the kept lines, so it needs keep_lines. False means that the time ran out first.
bool VirtualBoard::wait_until(
    const std::function<bool(const std::vector<ReceivedLine>&)>& predicate,
    double timeout_seconds) const {
  std::unique_lock lock(_mutex);
  return _changed.wait_for(lock, std::chrono::duration<double>(timeout_seconds),
                           [&] { return predicate(_lines); });
}

bool VirtualBoard::wait_for_connection(bool connected, double timeout_seconds) const {
  std::unique_lock lock(_mutex);
  return _changed.wait_for(lock, std::chrono::duration<double>(timeout_seconds),
                           [&] { return _connected == connected; });
}

void VirtualBoard::set_listener(std::function<void(const ReceivedLine&)> on_line,
                                std::function<void(const std::string&)> on_event) {
  std::lock_guard lock(_mutex);
  _on_line = std::move(on_line);
  _on_event = std::move(on_event);
}

void VirtualBoard::_wake() {
  const std::uint64_t one = 1;
  // Adds one to the eventfd's counter. Several wakes before the thread reads it merge into one,
  // which is enough because each pass takes all waiting requests.
  [[maybe_unused]] const ssize_t n = ::write(_wake_fd, &one, sizeof one);
}

void VirtualBoard::_open_pty() {
  // Raw mode turns off echo and newline translation. With echo on, the board's own commands would
  // come back to it as if the host had sent them.
  termios raw{};
  ::cfmakeraw(&raw);
  ::cfsetispeed(&raw, B460800);
  ::cfsetospeed(&raw, B460800);
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, &raw, nullptr) != 0) {
    throw system_failure("openpty");
  }
  auto pty = std::make_unique<Pty>();
  pty->master = master;
  // Copied at once, as ttyname may reuse its buffer on a later call.
  pty->slave_path = ::ttyname(slave) ? ::ttyname(slave) : "";
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  // Only the host holds the slave open, so the master sees each opening and hang-up.
  ::close(slave);
  std::string path = pty->slave_path;
  if (_options.link_path) {
    const std::filesystem::path link(*_options.link_path);
    // The link is made under a second name and renamed over the old one in one step, so a host
    // never finds the path missing in between. A leftover ".new" is removed first because
    // create_symlink fails on a name that exists.
    const std::filesystem::path temporary = link.string() + ".new";
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    std::filesystem::create_symlink(pty->slave_path, temporary);
    std::filesystem::rename(temporary, link);
    path = link.string();
  }
  if (_published) {
    _published->point_to(pty->slave_path);
  }
  std::lock_guard lock(_mutex);
  _pty = std::move(pty);
  _path = path;
}

void VirtualBoard::_close_pty() {
  std::unique_ptr<Pty> pty;
  {
    std::lock_guard lock(_mutex);
    // Taking the port out under the lock makes a second call find nothing and return.
    pty = std::move(_pty);
  }
  if (!pty) {
    return;
  }
  if (_options.link_path) {
    std::error_code error;
    // Removed only if it still points to this port, so a link that has since been pointed
    // elsewhere stays.
    if (std::filesystem::read_symlink(*_options.link_path, error) == pty->slave_path) {
      std::filesystem::remove(*_options.link_path, error);
    }
  }
  if (_published) {
    _published->withdraw();
  }
  ::close(pty->master);
}

void VirtualBoard::_event(const std::string& text) {
  std::function<void(const std::string&)> listener;
  {
    std::lock_guard lock(_mutex);
    // Copied so that the call happens without the lock; a listener can then use methods such as
    // port_path without blocking itself.
    listener = _on_event;
  }
  if (listener) {
    listener(text);
  }
}

// Each pass takes the waiting requests, then handles the drop, the return, screen changes, raw
// bytes and timers in that order. It then waits in one of three ways: with no port, with a port
// that no host has open, or with a host connected.
void VirtualBoard::_run() {
  for (;;) {
    bool drop_now = false;
    bool reappear_now = false;
    std::vector<std::string> to_send;
    std::vector<int> screens;
    int master = -1;
    bool reading = true;
    {
      std::lock_guard lock(_mutex);
      if (_stopping) {
        break;
      }
      reading = _reading;
      // Requests are cleared as they are taken, so each is handled once, and the lock is not held
      // during the work below.
      drop_now = std::exchange(_drop_requested, false);
      reappear_now = std::exchange(_reappear_requested, false);
      to_send.swap(_to_send);
      screens.swap(_screen_requests);
      master = _pty ? _pty->master : -1;
    }
    double now = board_clock();
    if (drop_now && master >= 0) {
      // The session ends before the port is closed, so a batch that was cut off is still counted.
      if (_connected) {
        _on_host_closed(now);
      }
      _close_pty();
      _event("dropped: the port is gone");
      // Keeps the rest of this pass off the closed descriptor and lets a return requested at the
      // same time go ahead.
      master = -1;
    }
    if (reappear_now && master < 0) {
      _open_pty();
      _event("reappeared at " + port_path());
      std::lock_guard lock(_mutex);
      master = _pty->master;
    }
    for (int id : screens) {
      _switch_screen(id, now);
    }
    if (_connected) {
      for (const auto& bytes : to_send) {
        _outbox += bytes;
        _event("TX-RAW " + std::to_string(bytes.size()) + " bytes");
      }
      _flush_outbox();
    }
    _run_timers(now);

    std::uint64_t drained = 0;
    if (master < 0) {
      pollfd wake{_wake_fd, POLLIN, 0};
      ::poll(&wake, 1, IDLE_WAIT_MS);
      // Reading resets the counter; otherwise the next poll would return at once.
      [[maybe_unused]] const ssize_t n = ::read(_wake_fd, &drained, sizeof drained);
      continue;
    }
    if (!_connected) {
      pollfd wake{_wake_fd, POLLIN, 0};
      ::poll(&wake, 1, CLOSED_PORT_CHECK_MS);
      [[maybe_unused]] const ssize_t n = ::read(_wake_fd, &drained, sizeof drained);
      // A look without waiting. _open_pty has opened and closed the slave once, so the master
      // reports a hang-up until a host opens it; no hang-up means that a host is there.
      pollfd port{master, POLLIN, 0};
      ::poll(&port, 1, 0);
      if (!(port.revents & POLLHUP)) {
        _on_host_opened(board_clock());
      }
      continue;
    }
    // Room to write is asked for only when something waits, since a port that is nearly always
    // writable would end every poll at once. Unread input would do the same while reading is off.
    // A hang-up is reported whether asked for or not.
    const short wanted =
        static_cast<short>((reading ? POLLIN : 0) | (_outbox.empty() ? 0 : POLLOUT));
    std::array<pollfd, 2> fds{{{master, wanted, 0}, {_wake_fd, POLLIN, 0}}};
    ::poll(fds.data(), fds.size(), milliseconds_until(_next_deadline(now), now));
    if (fds[1].revents & POLLIN) {
      [[maybe_unused]] const ssize_t n = ::read(_wake_fd, &drained, sizeof drained);
    }
    now = board_clock();
    // A hang-up goes through _read_host too, so lines sent just before the close are read before
    // the session ends.
    if (reading && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      _read_host(now);
    } else if (!reading && (fds[0].revents & POLLHUP)) {
      _on_host_closed(now);
    }
    // Checked again, because the steps above may have ended the session.
    if (_connected && (fds[0].revents & POLLOUT)) {
      _flush_outbox();
    }
  }
}

// Until the boot is done only its time counts, as _boot is what sets the cycle and toggle times.
// The result is at most one second ahead.
double VirtualBoard::_next_deadline(double now) const {
  double deadline = now + IDLE_WAIT_MS / 1000.0;
  if (_boot_at) {
    deadline = std::min(deadline, *_boot_at);
  } else if (_connected) {
    if (_options.cycle_seconds > 0) {
      deadline = std::min(deadline, _next_cycle);
    }
    if (_options.toggle_seconds > 0) {
      deadline = std::min(deadline, _next_toggle);
    }
  }
  return deadline;
}

void VirtualBoard::_run_timers(double now) {
  if (!_connected) {
    return;
  }
  if (_boot_at && now >= *_boot_at) {
    _boot_at.reset();
    _boot(now);
    return;
  }
  if (_boot_at) {
    return;
  }
  if (_options.cycle_seconds > 0 && now >= _next_cycle) {
    // Counted from now and not from the missed time, so a late pass does not cause a burst of
    // switches.
    _next_cycle = now + _options.cycle_seconds;
    // Steps through the ids and wraps: with 11 screens, 5 leads to 6 and 11 to 11 % 11 + 1 = 1.
    // This needs ids that run from 1 without gaps.
    _switch_screen(_screen_id % static_cast<int>(all_screens().size()) + 1, now);
  }
  if (_options.toggle_seconds > 0 && now >= _next_toggle) {
    _next_toggle = now + _options.toggle_seconds;
    const auto& streams = _options.toggle_streams.empty() ? screen_by_id(_screen_id).streams
                                                          : _options.toggle_streams;
    // All streams go off before any comes on again. The clock for the first answers starts after
    // the flush.
    for (Stream stream : streams) {
      _queue(stream_command(stream, false), now);
    }
    for (Stream stream : streams) {
      _queue(stream_command(stream, true), now);
    }
    _flush_outbox();
    for (Stream stream : streams) {
      _awaiting_first[stream] = board_clock();
    }
  }
}

void VirtualBoard::_on_host_opened(double now) {
  int session = 0;
  {
    std::lock_guard lock(_mutex);
    _connected = true;
    session = ++_session;
    _summary.sessions = session;
    _snapshot.sessions = session;
    _snapshot.host_connected = true;
  }
  // Nothing of the last session may leak into this one: half a line would join the new host's
  // first line, and old times would count as a long gap.
  _partial.clear();
  _outbox.clear();
  _last_seen.clear();
  _awaiting_first.clear();
  _boot_at = now + _options.boot_seconds;
  _changed.notify_all();
  _event("session " + std::to_string(session) + " started: the host opened the port");
}

void VirtualBoard::_on_host_closed(double now) {
  (void)now;
  // A process batch or cover transfer that is still open counts as a violation of this session.
  if (auto cut = _framing.finish()) {
    std::lock_guard lock(_mutex);
    _summary.violations.push_back("session " + std::to_string(_session) + ": " + *cut);
    ++_snapshot.violations;
  }
  {
    std::lock_guard lock(_mutex);
    _connected = false;
    _snapshot.host_connected = false;
  }
  _boot_at.reset();
  _outbox.clear();
  _partial.clear();
  _event("session " + std::to_string(_session) + " ended: the host closed the port");
  _changed.notify_all();
}

// Sends what a board says after power-up, in a fixed order. With firmware "1.2" and screen 5 that
// is REQ:INIT, VER:1.2, SCREEN:5 and then one ON command for each of the screen's streams.
void VirtualBoard::_boot(double now) {
  _queue("REQ:INIT", now);
  _queue("VER:" + _options.firmware_version, now);
  _queue("SCREEN:" + std::to_string(_screen_id), now);
  for (Stream stream : screen_by_id(_screen_id).streams) {
    _queue(stream_command(stream, true), now);
  }
  _flush_outbox();
  for (Stream stream : screen_by_id(_screen_id).streams) {
    _awaiting_first[stream] = board_clock();
  }
  // The cycle and toggle times start here, so the boot delay does not use them up.
  _next_cycle = now + _options.cycle_seconds;
  _next_toggle = now + _options.toggle_seconds;
}

void VirtualBoard::_switch_screen(int id, double now) {
  const Screen& old_screen = screen_by_id(_screen_id);
  const Screen& new_screen = screen_by_id(id);
  {
    std::lock_guard lock(_mutex);
    _screen_id = id;
    _snapshot.screen_id = id;
  }
  // With no host, or before the boot, only the id changes; _boot will announce the screen that is
  // current then.
  if (!_connected || _boot_at) {
    return;
  }
  // A stream that both screens use is not switched off. Going from {stats} to {stats, process}
  // sends no OFF, but ON for both.
  for (Stream stream : old_screen.streams) {
    if (std::find(new_screen.streams.begin(), new_screen.streams.end(), stream) ==
        new_screen.streams.end()) {
      _queue(stream_command(stream, false), now);
      _awaiting_first.erase(stream);
    }
  }
  for (Stream stream : new_screen.streams) {
    _queue(stream_command(stream, true), now);
  }
  _queue("SCREEN:" + std::to_string(id), now);
  _flush_outbox();
  for (Stream stream : new_screen.streams) {
    _awaiting_first[stream] = board_clock();
  }
  _event("screen " + std::string(new_screen.name));
}

// Only adds to the outbox; the caller must flush, which lets several commands leave in one write.
void VirtualBoard::_queue(const std::string& line, double now) {
  (void)now;
  _outbox += line + "\n";
  // A fresh request starts the stream's spacing anew: its first answer comes at once.
  for (int s = 0; s <= static_cast<int>(Stream::weather); ++s) {
    const auto stream = static_cast<Stream>(s);
    if (line == stream_command(stream, true)) {
      for (HostLineKind kind : kinds_of(stream)) {
        _last_seen.erase(kind);
      }
    }
  }
  // The host may answer REQ:INIT with these kinds at once, so the time since their last line would
  // say nothing about their normal spacing.
  if (line == "REQ:INIT") {
    for (HostLineKind kind : {HostLineKind::hello, HostLineKind::vol_sync, HostLineKind::mute_sync,
                              HostLineKind::time, HostLineKind::sysinfo, HostLineKind::weather}) {
      _last_seen.erase(kind);
    }
  }
  _event("TX " + line);
}

void VirtualBoard::_flush_outbox() {
  int master = -1;
  {
    std::lock_guard lock(_mutex);
    master = _pty ? _pty->master : -1;
  }
  while (!_outbox.empty() && master >= 0) {
    // The write may take only part of the bytes. The rest stays in the outbox, and _run then waits
    // for room to write.
    const ssize_t n = ::write(master, _outbox.data(), _outbox.size());
    if (n > 0) {
      _outbox.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    break;  // full (the host is not reading) or gone; poll tells which
  }
  std::lock_guard lock(_mutex);
  _unsent = _outbox.size();
}

// Reads until the port has nothing more. Lines found in one call share the same time, so two of a
// kind that arrive together have a gap of 0.
void VirtualBoard::_read_host(double now) {
  int master = -1;
  {
    std::lock_guard lock(_mutex);
    master = _pty ? _pty->master : -1;
  }
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t n = ::read(master, buffer.data(), buffer.size());
    if (n > 0) {
      // A line may be split over several reads: "AB" and then "C\n" give the one line "ABC".
      _partial.append(buffer.data(), static_cast<std::size_t>(n));
      std::size_t end = 0;
      while ((end = _partial.find('\n')) != std::string::npos) {
        std::string line = _partial.substr(0, end);
        _partial.erase(0, end + 1);
        _handle_line(std::move(line), now);
      }
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      return;
    }
    // EIO (or end of file): the host closed the port.
    if (!_partial.empty()) {
      std::lock_guard lock(_mutex);
      _summary.violations.push_back("session " + std::to_string(_session) +
                                    ": the host closed the port in the middle of a line");
      ++_snapshot.violations;
    }
    _on_host_closed(now);
    return;
  }
}

void VirtualBoard::_handle_line(std::string text, double now) {
  ReceivedLine line;
  line.time = now;
  line.text = std::move(text);
  const HostLineCheck check = check_host_line(line.text);
  line.kind = check.kind;
  line.violation = check.violation;
  // The framing check gets every line, even one that already broke the grammar, so that its counts
  // stay in step. The line's own violation is the one reported.
  if (auto framing = _framing.feed(check, line.text); framing && line.violation.empty()) {
    line.violation = *framing;
  }
  if (line.kind == HostLineKind::request_version) {
    _queue("VER:" + _options.firmware_version, now);
    _flush_outbox();
  }
  std::optional<std::pair<std::string, double>> latency;
  // The first line that carries a requested stream gives its latency, and the entry is then
  // removed so that later lines do not count. Sent at 10.00 and answered at 10.25 gives 0.25 s.
  for (auto it = _awaiting_first.begin(); it != _awaiting_first.end();) {
    if (carries(it->first, line.kind)) {
      latency.emplace(std::string(stream_name(it->first)), now - it->second);
      it = _awaiting_first.erase(it);
    } else {
      ++it;
    }
  }
  std::optional<double> gap;
  if (auto it = _last_seen.find(line.kind); it != _last_seen.end()) {
    gap = now - it->second;
  }
  _last_seen[line.kind] = now;

  std::function<void(const ReceivedLine&)> listener;
  {
    std::lock_guard lock(_mutex);
    line.session = _session;
    Spacing& spacing = _summary.kinds[std::string(to_string(line.kind))];
    ++spacing.count;
    if (gap) {
      // The first gap sets the minimum, since a starting zero would always win. Lines at 0, 1 and
      // 3 s give a count of 3 and 2 gaps, with minimum 1, maximum 2 and total 3.
      spacing.min = spacing.gaps == 0 ? *gap : std::min(spacing.min, *gap);
      spacing.max = std::max(spacing.max, *gap);
      spacing.total += *gap;
      ++spacing.gaps;
    }
    ++_summary.lines;
    ++_snapshot.lines;
    if (line.kind == HostLineKind::heartbeat) {
      ++_summary.heartbeats;
      ++_snapshot.heartbeats;
    }
    if (latency) {
      _summary.latencies[latency->first].push_back(latency->second);
    }
    if (!line.violation.empty()) {
      // The line number starts at 1 and runs on across sessions, as the count was raised just
      // above and is not reset.
      _summary.violations.push_back("session " + std::to_string(_session) + ", line " +
                                    std::to_string(_summary.lines) + ": " + line.violation + ": " +
                                    line.text.substr(0, VIOLATION_TEXT_LIMIT));
      ++_snapshot.violations;
    }
    _snapshot.latest[line.kind] = line.text;
    if (line.kind == HostLineKind::proc_end) {
      _snapshot.process_rows = _framing.last_process_rows();
    }
    if (_options.keep_lines) {
      _lines.push_back(line);
    }
    listener = _on_line;
  }
  // The lock is released by now, so woken waiters can take it, and the listener may call the
  // board's methods.
  _changed.notify_all();
  if (listener) {
    listener(line);
  }
}

}  // namespace pelorin::board
