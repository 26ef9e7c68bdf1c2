#include "tray_app/rotating_log_file.h"

#include <ctime>
#include <stdexcept>
#include <system_error>

#include "common/text.h"
#include "platform/private_file.h"

namespace pelorin {

std::string local_time_stamp() {
  static std::mutex localtime_mutex;  // std::localtime shares one buffer
  const std::time_t now = std::time(nullptr);
  char text[32] = {};
  // Held through strftime, because tm points into the buffer that another thread's call would
  // overwrite.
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
  platform::create_private_directories(_path.parent_path());
  platform::create_private_file(_path);
  std::error_code ignored;
  std::filesystem::permissions(
      _path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ignored);
  _out.clear();
  _out.open(_path, std::ios::binary | std::ios::app);
  if (!_out) {
    throw std::runtime_error("cannot open log file " + _path.string());
  }
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(_path, ec);
  // Text from an earlier run counts towards the limit; a length that cannot be read counts as 0.
  _size = ec ? 0 : size;
}

bool RotatingLogFile::reopen_locked() {
  try {
    open_locked();
    return true;
  } catch (const std::exception&) {
    _out.close();
    return false;
  }
}

void RotatingLogFile::rotate_locked() {
  _out.close();
  std::error_code ec;
  auto numbered = [this](int n) {
    return std::filesystem::path(_path.string() + "." + std::to_string(n));
  };
  if (_backup_count > 0) {
    std::filesystem::remove(numbered(_backup_count), ec);
    // Works from the highest number down, so no file is overwritten before it has moved. With two
    // backups, .2 is removed, .1 becomes .2 and the log becomes .1.
    for (int n = _backup_count - 1; n >= 1; --n) {
      if (std::filesystem::exists(numbered(n), ec)) {
        std::filesystem::rename(numbered(n), numbered(n + 1), ec);
      }
    }
    std::filesystem::rename(_path, numbered(1), ec);
  } else {
    std::filesystem::resize_file(_path, 0, ec);
  }
  reopen_locked();
}

void RotatingLogFile::emit(std::string_view text) {
  // Appended, not "literal" + string: GCC 12 at -O2 reports an overlapping copy inside
  // libstdc++ for the latter.
  std::string line = "[";
  line += _stamp();
  line += "] ";
  // Standard error's text comes here unprinted: no control character may forge or colour a line.
  line.append(escape_control(text));
  line += "\r\n";
  std::lock_guard lock(_mutex);
  if (_closed) {
    return;
  }
  std::string records = std::move(_pending);
  _pending.clear();
  records += line;
  std::error_code ec;
  if (_out.is_open() && !std::filesystem::exists(_path, ec)) {
    // The folder or the file was deleted: lines written on would go nowhere.
    _out.close();
  }
  if (!_out.is_open() && !reopen_locked()) {
    keep_pending_locked(std::move(records));
    return;
  }
  if (_max_bytes > 0 && _size > 0 && _size + records.size() >= _max_bytes) {
    rotate_locked();
  }
  if (_out.is_open()) {
    _out.write(records.data(), static_cast<std::streamsize>(records.size()));
    _out.flush();
  }
  if (!_out.is_open() || !_out) {
    // A failed stream stays failed: close it, cut off what got half written, keep the records
    // and open the file again at the next record, so the log goes on once the disk has room.
    _out.close();
    std::error_code ignored;
    std::filesystem::resize_file(_path, _size, ignored);
    keep_pending_locked(std::move(records));
    return;
  }
  _size += records.size();
}

void RotatingLogFile::keep_pending_locked(std::string records) {
  if (records.size() > LOG_PENDING_MAX_BYTES) {
    // Drops the oldest records whole: for 65636 bytes the search starts at byte 100 and the cut
    // falls after the next CR LF. A single record above the limit leaves nothing.
    const std::size_t cut = records.find("\r\n", records.size() - LOG_PENDING_MAX_BYTES);
    records = cut == std::string::npos ? std::string() : records.substr(cut + 2);
  }
  _pending = std::move(records);
}

void RotatingLogFile::close() {
  std::lock_guard lock(_mutex);
  _closed = true;
  _out.close();
}

}  // namespace pelorin
