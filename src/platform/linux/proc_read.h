#pragma once

#include <string>

namespace pelorin::platform::linux_proc {

// Reads a whole (small, virtual) file with plain system calls. False when it cannot be
// opened or read (a vanished process gives ENOENT or ESRCH).
bool read_file(const char* path, std::string& out);
bool read_file(const std::string& path, std::string& out);

}  // namespace pelorin::platform::linux_proc

namespace pelorin::platform::linux_proc {

// A virtual file kept open and read again from its start on every call; it is reopened after
// a failed read.
class KeptFile {
 public:
  explicit KeptFile(std::string path) : _path(std::move(path)) {}
  ~KeptFile();
  KeptFile(const KeptFile&) = delete;
  KeptFile& operator=(const KeptFile&) = delete;
  bool read(std::string& out);

 private:
  std::string _path;
  int _fd = -1;
};

// Reads an open file from offset 0 to its end.
bool read_from_start(int fd, std::string& out);

}  // namespace pelorin::platform::linux_proc
