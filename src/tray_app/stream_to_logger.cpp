/*
 * Cuts text chunks into lines and passes each non-empty one to the logger, which hands it to the
 * attached log file if there is one. Nothing is carried over between chunks, so a line written in
 * two parts becomes two records.
 */
#include "tray_app/stream_to_logger.h"

namespace pelorin {
namespace {

constexpr std::string_view WHITESPACE = " \t\r\n\v\f";

std::string_view rstrip(std::string_view text) {
  const auto end = text.find_last_not_of(WHITESPACE);
  return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

bool is_line_break(char c) {
  return c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

void Logger::log(LogLevel level, std::string_view text) {
  if (static_cast<int>(level) < static_cast<int>(LogLevel::info)) {
    return;
  }
  std::shared_ptr<RotatingLogFile> handler;
  {
    std::lock_guard lock(_mutex);
    // The copy keeps the file object alive if another thread detaches it now, and lets the write
    // run without holding the logger's lock.
    handler = _handler;
  }
  if (handler) {
    handler->emit(text);
  }
}

bool Logger::has_handler() const {
  std::lock_guard lock(_mutex);
  return _handler != nullptr;
}

void Logger::attach(std::shared_ptr<RotatingLogFile> handler) {
  std::lock_guard lock(_mutex);
  _handler = std::move(handler);
}

std::shared_ptr<RotatingLogFile> Logger::detach() {
  std::lock_guard lock(_mutex);
  // Moving out leaves _handler null, so later records are dropped until a file is attached again.
  return std::move(_handler);
}

void StreamToLogger::write(std::string_view chunk) {
  std::string_view rest = rstrip(chunk);
  while (!rest.empty()) {
    std::size_t end = 0;
    while (end < rest.size() && !is_line_break(rest[end])) {
      ++end;
    }
    // From "a\r\n\n b \n" the records are "a" and " b"; the empty line between them gives none.
    const std::string_view line = rstrip(rest.substr(0, end));
    if (!line.empty()) {
      _logger->log(_level, line);
    }
    if (end >= rest.size()) {
      break;
    }
    // "\r\n" counts as one break
    std::size_t next = end + 1;
    if (rest[end] == '\r' && next < rest.size() && rest[next] == '\n') {
      ++next;
    }
    rest = rest.substr(next);
  }
}

}  // namespace pelorin
