/*
 * Switches what the process prints between its original streams and a log file. The constructor
 * puts a LoggerStreambuf in front of std::cout and of std::cerr for the object's whole life;
 * setup_file_logging() then changes where those two and the line printer send their text. A write
 * goes from the stream through xsputn() to a StreamToLogger and on to the shared logger, or to the
 * original buffer when no sink is set. The destructor turns logging off before it gives the
 * streams their own buffers back.
 */
#include "tray_app/file_logging.h"

#include <iostream>

#include "common/line_printer.h"
#include "common/trace.h"
#include "platform/private_file.h"

namespace pelorin {

void LoggerStreambuf::route_to(std::shared_ptr<StreamToLogger> sink) {
  std::lock_guard lock(_mutex);
  _sink = std::move(sink);
}

// The buffer has no put area, so a single character lands here and goes the same way as a chunk.
// An eof argument carries no character and counts as success.
LoggerStreambuf::int_type LoggerStreambuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) {
    return traits_type::not_eof(c);
  }
  const char ch = traits_type::to_char_type(c);
  return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
}

std::streamsize LoggerStreambuf::xsputn(const char* s, std::streamsize n) {
  std::shared_ptr<StreamToLogger> sink;
  {
    std::lock_guard lock(_mutex);
    // The copy keeps the sink alive if route_to() swaps it meanwhile, and lets the write below run
    // without the lock.
    sink = _sink;
    if (!sink) {
      return _original ? _original->sputn(s, n) : n;
    }
  }
  sink->write(std::string_view(s, static_cast<std::size_t>(n)));
  return n;
}

int LoggerStreambuf::sync() {
  std::lock_guard lock(_mutex);
  if (!_sink && _original) {
    return _original->pubsync();
  }
  return 0;
}

void link_log_folder(const std::filesystem::path& settings_dir,
                     const std::filesystem::path& log_dir) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (settings_dir.empty() || fs::equivalent(settings_dir, log_dir, error)) {
    return;
  }
  const fs::path link = settings_dir / LOG_FOLDER_LINK_NAME;
  // Looks at the link itself, so one whose target is gone is still seen and replaced.
  const fs::file_status status = fs::symlink_status(link, error);
  if (fs::is_symlink(status)) {
    if (fs::read_symlink(link, error) == log_dir) {
      return;
    }
    fs::remove(link, error);
  } else if (fs::exists(status)) {
    return;
  }
  fs::create_directory_symlink(log_dir, link, error);
  if (error) {
    trace("Cannot link the log folder into the settings folder: " + error.message());
  }
}

FileLogging::FileLogging(DataDirFunction data_dir, DataDirFunction settings_dir)
    : _data_dir(std::move(data_dir)),
      _settings_dir(std::move(settings_dir)),
      _stdout_sink(std::make_shared<StreamToLogger>(_logger, LogLevel::info)),
      _stderr_sink(std::make_shared<StreamToLogger>(_logger, LogLevel::error)),
      _cout_buf(std::cout.rdbuf()),
      _cerr_buf(std::cerr.rdbuf()) {
  std::cout.rdbuf(&_cout_buf);
  std::cerr.rdbuf(&_cerr_buf);
}

FileLogging::~FileLogging() {
  setup_file_logging(false);
  // The buffers are members of this object: streams left pointing at them would write into a
  // destroyed one.
  std::cout.rdbuf(_cout_buf.original());
  std::cerr.rdbuf(_cerr_buf.original());
}

void FileLogging::_link_from_settings(const std::filesystem::path& log_dir) {
  if (!_settings_dir) {
    return;
  }
  try {
    // A failure here is only traced, so the log still starts without its link.
    link_log_folder(_settings_dir(), log_dir);
  } catch (const std::exception& error) {
    trace(std::string("Cannot link the log folder into the settings folder: ") + error.what());
  }
}

std::string FileLogging::setup_file_logging(bool enabled) {
  std::lock_guard lock(_setup_mutex);
  try {
    if (enabled) {
      if (!_logger->has_handler()) {
        const std::filesystem::path dir = _data_dir();
        platform::create_private_directories(dir);
        // Opened before any output is rerouted: if this throws, the notice below still reaches the
        // place messages went before.
        _logger->attach(std::make_shared<RotatingLogFile>(dir / "pelorin.log"));
        _link_from_settings(dir);
      }
      set_line_sink([sink = _stdout_sink](std::string_view line) { sink->write(line); },
                    SinkStamps::yes);
      _cout_buf.route_to(_stdout_sink);
      _cerr_buf.route_to(_stderr_sink);
    } else {
      if (auto handler = _logger->detach()) {
        handler->close();
      }
      set_line_sink({});
      _cout_buf.route_to(nullptr);
      _cerr_buf.route_to(nullptr);
    }
  } catch (const std::exception& exc) {
    // Said where messages still go: without it, the switch would seem on and no log appear.
    std::string notice = std::string("Cannot save the log: ") + exc.what();
    print_line(notice);
    return notice;
  } catch (...) {
    print_line("Cannot save the log.");
    return "Cannot save the log.";
  }
  return {};
}

}  // namespace pelorin
