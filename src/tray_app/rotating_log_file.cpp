#include "tray_app/rotating_log_file.h"

#include <ctime>
#include <stdexcept>
#include <system_error>

namespace pelorin {

std::string local_time_stamp() {
  static std::mutex localtime_mutex;  // std::localtime shares one buffer
  const std::time_t now = std::time(nullptr);
  char text[32] = {};
  std::lock_guard lock(localtime_mutex);
  if (const std::tm* tm = std::localtime(&now)) {
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", tm);
  }
  return text;
}

RotatingLogFile::RotatingLogFile(std::filesystem::path path, std::uintmax_t max_bytes,
                                 int backup_count, StampFunction stamp)
    : _path(std::move(path)),
      _max_bytes(max_bytes),
      _backup_count(backup_count),
      _stamp(std::move(stamp)) {
  std::lock_guard lock(_mutex);
  open_locked();
}

void RotatingLogFile::open_locked() {
  _out.open(_path, std::ios::binary | std::ios::app);
  if (!_out) {
    throw std::runtime_error("cannot open log file " + _path.string());
  }
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(_path, ec);
  _size = ec ? 0 : size;
}

void RotatingLogFile::rotate_locked() {
  _out.close();
  std::error_code ec;
  auto numbered = [this](int n) {
    return std::filesystem::path(_path.string() + "." + std::to_string(n));
  };
  if (_backup_count > 0) {
    std::filesystem::remove(numbered(_backup_count), ec);
    for (int n = _backup_count - 1; n >= 1; --n) {
      if (std::filesystem::exists(numbered(n), ec)) {
        std::filesystem::rename(numbered(n), numbered(n + 1), ec);
      }
    }
    std::filesystem::rename(_path, numbered(1), ec);
  } else {
    std::filesystem::resize_file(_path, 0, ec);
  }
  open_locked();
}

void RotatingLogFile::emit(std::string_view text) {
  std::string line = "[" + _stamp() + "] ";
  line.append(text);
  line += "\r\n";
  std::lock_guard lock(_mutex);
  if (!_out.is_open()) {
    return;
  }
  if (_max_bytes > 0 && _size > 0 && _size + line.size() >= _max_bytes) {
    rotate_locked();
    if (!_out.is_open()) {
      return;
    }
  }
  _out.write(line.data(), static_cast<std::streamsize>(line.size()));
  _out.flush();
  _size += line.size();
}

void RotatingLogFile::close() {
  std::lock_guard lock(_mutex);
  _out.close();
}

}  // namespace pelorin
