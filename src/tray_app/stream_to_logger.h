#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "tray_app/rotating_log_file.h"

namespace pelorin {

enum class LogLevel { info = 20, error = 40 };

// The named logger "Pelorin": a threshold of INFO and at most one file handler.
class Logger {
 public:
  void log(LogLevel level, std::string_view text);
  bool has_handler() const;
  void attach(std::shared_ptr<RotatingLogFile> handler);
  // Detaches the handler and returns it, so the caller closes it outside the lock.
  std::shared_ptr<RotatingLogFile> detach();

 private:
  mutable std::mutex _mutex;
  std::shared_ptr<RotatingLogFile> _handler;
};

// A text sink over a logger: the whitespace at the end of a chunk goes, the rest is split at
// every line break, each line loses its trailing whitespace, and every line then not empty is
// one record. Leading whitespace stays.
class StreamToLogger {
 public:
  StreamToLogger(std::shared_ptr<Logger> logger, LogLevel level)
      : _logger(std::move(logger)), _level(level) {}

  void write(std::string_view chunk);
  void flush() {}

 private:
  std::shared_ptr<Logger> _logger;
  LogLevel _level;
};

}  // namespace pelorin
