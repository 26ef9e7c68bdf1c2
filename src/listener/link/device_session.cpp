#include "listener/link/device_session.h"

#include <array>
#include <climits>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

#include "common/address_settings.h"
#include "common/line_printer.h"
#include "common/number_text.h"
#include "common/text.h"
#include "common/trace.h"
#include "listener/link/protocol.h"

namespace pelorin {
namespace {

// Runs in the constructor's initializer list, so a missing collaborator throws, naming its key,
// before the constructor body reads the volume. The returned copy gives the session its own share
// of the object.
template <class T>
std::shared_ptr<T> required(const std::shared_ptr<T>& member, const char* key) {
  if (!member) {
    throw MissingDependencyError(std::string("session dependency '") + key + "' is missing");
  }
  return member;
}

protocol::LocalTime local_time_now() {
  // std::localtime shares one buffer; copy out of it under a lock.
  static std::mutex mutex;
  const std::time_t now = std::time(nullptr);
  std::lock_guard lock(mutex);
  const std::tm* tm = std::localtime(&now);
  if (tm == nullptr) {
    // A failed conversion yields the all-zero LocalTime, so the caller still gets a value to send.
    return {};
  }
  // tm counts years from 1900 and months from 0, so tm_year 125 with tm_mon 0 becomes 2025 and 1.
  // The fields are copied while the lock is still held.
  return {tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec};
}

// Cut towards zero to whole seconds; NaN and absurd values become 0 or the range's end.
long long whole_seconds(double seconds) {
  // NaN is the one value that differs from itself. It has to go first, because both range tests
  // below are false for it and the cast would be undefined.
  if (!(seconds == seconds)) {
    return 0;
  }
  // The bound lies a little below LLONG_MAX, about 9.22e18, so whatever reaches the cast fits.
  // Converting a double outside the range is undefined behaviour.
  if (seconds >= 9.0e18) {
    return LLONG_MAX;
  }
  if (seconds <= -9.0e18) {
    return LLONG_MIN;
  }
  return static_cast<long long>(seconds);
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

DeviceSession::DeviceSession(platform::SerialPort& ser, const SessionDeps& deps)
    : _ser(ser),
      _keyboard(required(deps.keyboard, "keyboard")),
      _volume(required(deps.volume, "volume")),
      _resources(required(deps.resources, "resources")),
      _sampler(required(deps.sampler, "sampler")),
      _system_info(required(deps.system_info, "system_info")),
      _weather(required(deps.weather, "weather")),
      _media(deps.media ? deps.media : std::make_shared<NullMediaSampler>()),
      _client_version_cb(deps.client_version_callback),
      _command_queue(deps.command_queue),
      _event_callback(deps.event_callback),
      _board_init_callback(deps.board_init_callback),
      _shell(deps.shell ? deps.shell : std::shared_ptr<platform::Shell>(platform::make_shell())),
      _volume_sync(*_volume),
      _clock(deps.clock ? deps.clock : steady_clock()) {}

// _worker is declared last in the class and is therefore destroyed first, while the collaborators
// and the other fields still exist.
DeviceSession::~DeviceSession() = default;

// A moved-from session has no worker, since the default move takes the pointer away; there is then
// nothing to wait for.
void DeviceSession::wait_for_actions() {
  if (_worker) {
    _worker->wait_idle();
  }
}

bool DeviceSession::write_line(std::string_view text) {
  if (!protocol::is_single_line(text)) {
    // Said once for a text that keeps coming (a stored setting, a cached weather line).
    if (_last_refused != text) {
      _last_refused = std::string(text);
      print_line("Refused to send a line with a line break inside: " + escape_control(text));
    }
    return false;
  }
  // Whatever built the line, no control character reaches the board.
  std::string line = blank_control(text);
  line.push_back('\n');
  _ser.write(line);
  return true;
}

// Writes the bytes as they are, with no line-break test and no added "\n". The caller must have
// checked and ended its lines, as send_process_list does.
void DeviceSession::_write(std::string_view text) {
  _ser.write(text);
}

// For senders that do not need to know about a refusal; write_line has already logged it.
void DeviceSession::_writeln(std::string_view text) {
  write_line(text);
}

void DeviceSession::_writeln_all(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    _writeln(line);
  }
}

// The CPU load is read first and handed to the sampler as a hint before the sampler is asked for
// GPU and network values. The order of reading differs from the order in the line, which is cpu,
// gpu, ram, network.
void DeviceSession::send_stats() {
  const int cpu = _resources->get_cpu_percent();
  _sampler->set_cpu_load_hint(cpu);
  const int ram = _resources->get_ram_percent();
  const int gpu = _sampler->get_gpu_load();
  const int network = _sampler->get_network_percent();
  _writeln(protocol::stat_line(cpu, gpu, ram, network));
}

// Gives the sampler a fresh CPU load before asking for temperatures, so this stream does not
// depend on send_stats having run.
void DeviceSession::send_temps() {
  _sampler->set_cpu_load_hint(_resources->get_cpu_percent());
  _writeln(protocol::temp_line(_sampler->get_temperatures()));
}

void DeviceSession::send_time() {
  _writeln(protocol::time_line(local_time_now()));
}

void DeviceSession::send_volume(int volume) {
  _writeln(protocol::volume_line(volume));
}

void DeviceSession::send_mute(bool muted) {
  _writeln(protocol::mute_line(muted));
}

void DeviceSession::send_volume_greeting() {
  _writeln_all(_volume_sync.greeting());
}

void DeviceSession::sync_volume(int volume) {
  if (auto line = _volume_sync.volume_changed(volume)) {
    _writeln(*line);
  }
}

void DeviceSession::sync_mute(bool muted) {
  if (auto line = _volume_sync.mute_changed(muted)) {
    _writeln(*line);
  }
}

void DeviceSession::_refresh_volume() {
  _writeln_all(_volume_sync.refresh());
}

void DeviceSession::_answer_init() {
  send_hello();
  _last_media_sent.reset();
  _refresh_volume();
  _refresh.insert({Stream::time, Stream::sysinfo, Stream::weather});
  if (_board_init_callback) {
    _board_init_callback();
  }
}

void DeviceSession::_switch_stream(const StreamRow& row, bool on) {
  _state.*row.wanted = on;
  if (row.sampler_feed) {
    _sampler->set_feed_enabled(*row.sampler_feed, on);
  }
  if (row.media_sampler) {
    _media->set_enabled(on);
  }
  if (on) {
    _refresh.insert(row.stream);
  }
}

void DeviceSession::request_version() {
  _writeln(protocol::REQUEST_VERSION);
}

void DeviceSession::send_hello() {
  _writeln(protocol::HOST_HELLO);
}

void DeviceSession::send_heartbeat() {
  _writeln(protocol::HEARTBEAT);
}

void DeviceSession::send_system_info() {
  _writeln(protocol::sysinfo_line(_system_info->sample()));
}

// False covers two cases: no line at hand, and a line refused for a break inside it. The port is
// flushed only after a real write.
bool DeviceSession::send_weather() {
  const std::string line = _weather->get_weather_line();
  if (line.empty() || !write_line(line)) {
    return false;
  }
  _ser.flush();
  return true;
}

// Rows are collected into one batch and nothing is written until the last has passed the
// line-break test. The board thus never gets a PROCBEGIN whose rows stop half-way because of a
// refused row.
void DeviceSession::send_process_list() {
  const std::vector<ProcessRow> rows = _sampler->get_process_rows();
  const std::vector<std::string> lines = protocol::process_lines(rows);
  std::string batch;
  for (const std::string& line : lines) {
    if (!protocol::is_single_line(line)) {
      write_line(line);  // refused and logged; a table with a broken row goes out not at all
      return;
    }
    batch += line;
    batch.push_back('\n');
  }
  // One write: row-by-row writes held the loop off board commands for a quarter second.
  _write(batch);
  _ser.flush();
  trace("Sent process rows: " + std::to_string(rows.size()) +
        " sort=" + (_state.sort_by_ram ? "RAM" : "CPU"));
}

// Warns once per stall: the flag stays set while the age is above the limit, and a fresh or absent
// age clears it so that a later stall is reported again. An age of exactly 15.0 seconds does not
// count as stale.
void DeviceSession::_warn_if_stale(std::optional<double> staleness) {
  if (staleness && *staleness > MEDIA_STALE_SECONDS) {
    if (!_warned_stale) {
      print_line("[media] sampler has not polled for " + format_fixed(*staleness, 0) +
                 "s -- now-playing is frozen");
      _warned_stale = true;
    }
  } else {
    _warned_stale = false;
  }
}

// The signature leaves out position and duration, so a track that merely advances is not logged
// again. On the first call no signature is stored, so even "nothing playing" is logged once.
void DeviceSession::_log_media_change(const MediaState& s) {
  MediaSignature signature{s.status, s.title, s.artist};
  if (_last_media_signature == signature) {
    return;
  }
  _last_media_signature = std::move(signature);
  if (s.status != 0 && !s.title.empty()) {
    // Here status 0 is already ruled out; 1 reads as playing and any other value as paused.
    const char* word = s.status == 1 ? "playing" : "paused";
    print_line(std::string("[media] ") + word + ": " + s.title + " - " + s.artist);
  } else if (_media->available()) {
    print_line("[media] nothing playing");
  } else {
    print_line("[media] nothing playing (now-playing support unavailable)");
  }
}

// Sends a full line when the track, status or duration changes, and otherwise just the position.
// For example, a track of 200 s at 10 s goes out as MEDIA:1|10|200|title|artist, and a second
// later as MPOS:11.
void DeviceSession::send_media() {
  const MediaState s = _media->get_state();
  _warn_if_stale(_media->staleness());
  _log_media_change(s);
  if (s.status == 0 || s.title.empty()) {
    // The nothing-playing line goes out only if a track was sent before, and clearing the
    // descriptor keeps it from being repeated on later calls. It also makes the next track go out
    // in full, even if it is the same one.
    if (_last_media_sent) {
      _last_media_sent.reset();
      _writeln(protocol::MEDIA_NOTHING_PLAYING);
    }
    return;
  }
  // The position is kept out of the descriptor; inside it, each second of playback would count as
  // a change and resend the title. Whole seconds in the duration likewise hide small fractions:
  // 215.2 and 215.9 both become 215.
  const long long position = whole_seconds(s.position_seconds);
  MediaDescriptor descriptor{s.status, whole_seconds(s.duration_seconds), s.title, s.artist};
  if (_last_media_sent != descriptor) {
    _writeln(protocol::media_line(s.status, position, descriptor.duration, s.title, s.artist));
    _last_media_sent = std::move(descriptor);
  } else {
    _writeln(protocol::media_position_line(position));
  }
}

// Each piece is its own line and write, with a single flush after MEDIACOVER:END.
void DeviceSession::send_media_cover(const std::string& encoded) {
  const std::vector<std::string> lines = protocol::media_cover_lines(encoded);
  for (const auto& line : lines) {
    _writeln(line);
  }
  _ser.flush();
  print_line("[media] sent album art (" + std::to_string(encoded.size()) + " b64 chars)");
}

// A browser or mail program may take its time to take the address over, and a media player
// may not answer; the loop goes on meanwhile, so these report their own failures. A board that
// repeats a request (a held or bouncing button) gets it done once: the same target asked for
// again within LAUNCH_REPEAT_SECONDS of the previous request is skipped.
void DeviceSession::_launch(const std::string& line, const std::string& target,
                            const std::string& failure_message) {
  const double now = _clock->now();
  const auto known = _launches_asked.find(target);
  if (known != _launches_asked.end() && now - known->second.at < LAUNCH_REPEAT_SECONDS) {
    known->second.at = now;
    const std::string text = "Ignored " + line + ": the same request came less than " +
                             format_fixed(LAUNCH_REPEAT_SECONDS, 0) + " s ago.";
    if (std::exchange(known->second.repeat_told, true)) {
      trace(text);
    } else {
      print_line(text);
    }
    return;
  }
  _launches_asked[target] = {now, false};
  const bool queued =
      _worker->post(SessionWorker::Kind::launch, [shell = _shell, target, failure_message] {
        try {
          if (!shell->open(target)) {
            print_line(failure_message);
          }
        } catch (const std::exception& e) {
          print_line(std::string("Command handling failed: ") + e.what());
        }
      });
  if (!queued) {
    print_line("Ignored " + line + ": " + std::to_string(SessionWorker::MAX_QUEUED_LAUNCHES) +
               " launches are already waiting.");
  }
}

// Queues the key for the worker. The board's line is used only in the message for a press that the
// worker did not accept.
void DeviceSession::_press(const std::string& line, const std::string& key) {
  const bool queued = _worker->post(SessionWorker::Kind::key_press, [keyboard = _keyboard, key] {
    try {
      keyboard->press(key);
    } catch (const std::exception& e) {
      print_line(std::string("Command handling failed: ") + e.what());
    }
  });
  if (!queued) {
    print_line("Ignored " + line + ": too many media key presses are waiting.");
  }
}

// Calls the handler directly, on the thread that handles the board line, so a slow handler holds
// up the session loop.
void DeviceSession::_emit(DeviceEventKind kind, const DeviceEventValue& value) {
  if (!_event_callback) {
    return;
  }
  try {
    _event_callback(kind, value);
  } catch (...) {
    // A failing handler on the tray side must not fail the board's line.
  }
}

void DeviceSession::_handle_volume(std::string_view line) {
  const auto field = protocol::colon_field(line);
  const auto value = field ? protocol::parse_integer(*field) : std::nullopt;
  if (!value) {
    throw CommandError("invalid volume '" + escape_control(field.value_or("")) + "'");
  }
  const long long clamped = *value < 0 ? 0 : (*value > 100 ? 100 : *value);
  _volume->set_volume(static_cast<int>(clamped));
  _volume_sync.board_set_volume(*value);
}

// The version is stored before the callback runs, so client_version() has it even when the
// callback throws. The callback is called for repeated reports too; only the printed message is
// held back.
void DeviceSession::_handle_version(std::string_view rest) {
  const std::string version = protocol::strip(rest);
  // The board reports its version at boot and again in answer to REQ:VER: say it once.
  if (_client_version != version) {
    print_line("ESP32 firmware version: " + escape_control(version));
  }
  _client_version = version;
  if (_client_version_cb) {
    try {
      _client_version_cb(version);
    } catch (...) {
      // The tray's bookkeeping of the version must not fail the line.
    }
  }
}

// An absent or unreadable number is dropped without an event or error. As a flag, any nonzero
// value means true, so 2 counts as on. As an int, a value out of range, such as 3000000000, is
// dropped and not clamped.
void DeviceSession::_handle_int_event(DeviceEventKind kind, std::optional<std::string_view> field,
                                      bool as_flag) {
  const auto value = field ? protocol::parse_integer(*field) : std::nullopt;
  if (!value) {
    return;
  }
  if (as_flag) {
    _emit(kind, *value != 0);
  } else if (*value >= INT_MIN && *value <= INT_MAX) {
    _emit(kind, static_cast<int>(*value));
  }
}

RefreshSet DeviceSession::handle_command(const std::string& line) {
  using Action = void (*)(DeviceSession&, const std::string&);
  struct Entry {
    std::string_view pattern;
    bool prefix;
    Action action;
    const StreamRow* stream = nullptr;  // a stream switch: acts as its row says
    bool on = false;
  };
  // Tested in this order; the first match acts. No line matches two entries, so the streams'
  // switches, taken from their table, may stand together.
  static const std::vector<Entry> TABLE = [] {
    std::vector<Entry> table = {
        {"CMD:OPEN_WEBSITE", false,
         [](DeviceSession& s, const std::string& l) {
           const std::string url = website_url();
           s._launch(l, url, "Could not open " + url + " in the default browser.");
         }},
        {"CMD:OPEN_EMAIL", false,
         [](DeviceSession& s, const std::string& l) {
           const std::string address = contact_email();
           s._launch(l, "mailto:" + address,
                     "Could not open mailto:" + address + " in the default mail app.");
         }},
        {"CMD:PLAY", false,
         [](DeviceSession& s, const std::string& l) { s._press(l, "playpause"); }},
        {"CMD:PAUSE", false,
         [](DeviceSession& s, const std::string& l) { s._press(l, "playpause"); }},
        {"CMD:NEXT", false,
         [](DeviceSession& s, const std::string& l) { s._press(l, "nexttrack"); }},
        {"CMD:PREV", false,
         [](DeviceSession& s, const std::string& l) { s._press(l, "prevtrack"); }},
        {"CMD:MUTE", false,
         [](DeviceSession& s, const std::string&) {
           s._volume->set_mute(true);
           s._volume_sync.board_set_mute(true);
         }},
        {"CMD:UNMUTE", false,
         [](DeviceSession& s, const std::string&) {
           s._volume->set_mute(false);
           s._volume_sync.board_set_mute(false);
         }},
        {"CMD:VOL:", true, [](DeviceSession& s, const std::string& l) { s._handle_volume(l); }},
        {"REQ:INIT", false, [](DeviceSession& s, const std::string&) { s._answer_init(); }},
        {"REQ:VOL", false, [](DeviceSession& s, const std::string&) { s._refresh_volume(); }},
    };
    for (const StreamRow& row : stream_table()) {
      if (!row.on_command.empty()) {
        table.push_back({row.on_command, false, nullptr, &row, true});
        table.push_back({row.off_command, false, nullptr, &row, false});
      }
    }
    table.insert(
        table.end(),
        {
            {"CMD:PROC_SORT:RAM", false,
             [](DeviceSession& s, const std::string&) {
               if (!s._state.sort_by_ram) {
                 s._state.sort_by_ram = true;
                 s._sampler->set_sort_by_ram(true);
                 if (s._state.process) {
                   s._refresh.insert(Stream::process);
                 }
               }
             }},
            {"CMD:PROC_SORT:CPU", false,
             [](DeviceSession& s, const std::string&) {
               if (s._state.sort_by_ram) {
                 s._state.sort_by_ram = false;
                 s._sampler->set_sort_by_ram(false);
                 if (s._state.process) {
                   s._refresh.insert(Stream::process);
                 }
               }
             }},
            {"CMD:PROC_FILTER_IDLE:ON", false,
             [](DeviceSession& s, const std::string&) {
               if (!s._state.hide_idle) {
                 s._state.hide_idle = true;
                 s._sampler->set_hide_idle(true);
                 if (s._state.process) {
                   s._refresh.insert(Stream::process);
                 }
               }
             }},
            {"CMD:PROC_FILTER_IDLE:OFF", false,
             [](DeviceSession& s, const std::string&) {
               if (s._state.hide_idle) {
                 s._state.hide_idle = false;
                 s._sampler->set_hide_idle(false);
                 if (s._state.process) {
                   s._refresh.insert(Stream::process);
                 }
               }
             }},
            {"VER:", true,
             [](DeviceSession& s, const std::string& l) {
               s._handle_version(std::string_view(l).substr(4));
             }},
            {"DBG:DEMO_ON", false,
             [](DeviceSession& s, const std::string&) {
               s._emit(DeviceEventKind::demo_mode, true);
             }},
            {"DBG:DEMO_OFF", false,
             [](DeviceSession& s, const std::string&) {
               s._emit(DeviceEventKind::demo_mode, false);
             }},
            {"DBG:DEMO_INTERVAL=", true,
             [](DeviceSession& s, const std::string& l) {
               s._handle_int_event(DeviceEventKind::demo_interval, protocol::equals_field(l),
                                   false);
             }},
            {"SCREEN:", true,
             [](DeviceSession& s, const std::string& l) {
               s._handle_int_event(DeviceEventKind::screen_change, std::string_view(l).substr(7),
                                   false);
             }},
            {"CMD:SAVE_LOGS:", true,
             [](DeviceSession& s, const std::string& l) {
               s._handle_int_event(DeviceEventKind::save_logs, protocol::colon_field(l), true);
             }},
            {"DBG:ROTATE_180=", true,
             [](DeviceSession& s, const std::string& l) {
               s._handle_int_event(DeviceEventKind::rotate_180, protocol::equals_field(l), true);
             }},
            {"CMD:ROTATE_180:", true,
             [](DeviceSession& s, const std::string& l) {
               s._handle_int_event(DeviceEventKind::rotate_180, protocol::colon_field(l), true);
             }},
            {"TCAL:", true,
             [](DeviceSession& s, const std::string& l) {
               const std::string status = l.substr(5);
               print_line("Touch calibration: " + escape_control(status));
               s._emit(DeviceEventKind::touch_cal, status);
             }},
        });
    return table;
  }();
  _refresh.clear();  // a line that failed half-way left its wishes behind
  for (const Entry& entry : TABLE) {
    if (entry.prefix ? starts_with(line, entry.pattern) : line == entry.pattern) {
      if (entry.stream != nullptr) {
        _switch_stream(*entry.stream, entry.on);
      } else {
        entry.action(*this, line);
      }
      break;
    }
  }
  return std::exchange(_refresh, {});
}

}  // namespace pelorin
