#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace pelorin {

inline constexpr std::uintmax_t LOG_MAX_BYTES = 2097152;
inline constexpr int LOG_BACKUP_COUNT = 2;
// Records that could not be written (a full disk) wait, up to this much, for the next write.
inline constexpr std::size_t LOG_PENDING_MAX_BYTES = 65536;

// The local time as "%Y-%m-%d %H:%M:%S".
std::string local_time_stamp();

// Appends records as "[stamp] text" CR LF. Before a record that would bring a non-empty file to
// the maximum size or beyond, the file moves to .1 (.1 to .2, and so on up to the backup
// count, the oldest dropped) and a new one begins. Each record is written whole under a lock.
// New files are for the user only, and an existing log is made so. A record that cannot be
// written is kept and written before the next one, into the file opened again.
class RotatingLogFile {
 public:
  using StampFunction = std::function<std::string()>;

  // Opens (and creates) the file at once; throws std::runtime_error when it cannot.
  RotatingLogFile(std::filesystem::path path, std::uintmax_t max_bytes = LOG_MAX_BYTES,
                  int backup_count = LOG_BACKUP_COUNT, StampFunction stamp = local_time_stamp);

  void emit(std::string_view text);
  void close();
  const std::filesystem::path& path() const { return _path; }

 private:
  void open_locked();
  bool reopen_locked();
  void keep_pending_locked(std::string records);
  void rotate_locked();

  std::mutex _mutex;
  std::filesystem::path _path;
  std::uintmax_t _max_bytes;
  int _backup_count;
  StampFunction _stamp;
  std::ofstream _out;
  std::uintmax_t _size = 0;
  std::string _pending;
  bool _closed = false;
};

}  // namespace pelorin
