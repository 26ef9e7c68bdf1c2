/*
 * Reads files to their end in growing steps, because /proc files do not announce their size. One
 * path opens and closes the file for each read; KeptFile holds a descriptor and rereads it through
 * read_from_start, which passes explicit offsets and so ignores the file position.
 */
#include "platform/linux/proc_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace pelorin::platform::linux_proc {

bool read_file(const char* path, std::string& out) {
  out.clear();
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  constexpr std::size_t CHUNK_BYTES = 4096;
  bool ok = true;
  for (;;) {
    const std::size_t old_size = out.size();
    out.resize(old_size + CHUNK_BYTES);
    const ssize_t got = ::read(fd, out.data() + old_size, CHUNK_BYTES);
    if (got < 0) {
      if (errno == EINTR) {
        // Drops the space added for the interrupted read; the next turn adds it again.
        out.resize(old_size);
        continue;
      }
      out.resize(old_size);
      ok = false;
      break;
    }
    out.resize(old_size + static_cast<std::size_t>(got));
    // Only 0 marks the end here; a short read just leads to another.
    if (got == 0) {
      break;
    }
  }
  ::close(fd);
  return ok;
}

bool read_file(const std::string& path, std::string& out) {
  return read_file(path.c_str(), out);
}

}  // namespace pelorin::platform::linux_proc

namespace pelorin::platform::linux_proc {

bool read_from_start(int fd, std::string& out) {
  constexpr std::size_t CHUNK_BYTES = 4096;
  out.resize(CHUNK_BYTES);
  std::size_t used = 0;
  for (;;) {
    const ssize_t got = ::pread(fd, out.data() + used, out.size() - used, static_cast<off_t>(used));
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      out.clear();
      return false;
    }
    used += static_cast<std::size_t>(got);
    // A short read counts as the end and saves a call. Exactly 4096 bytes fill the buffer, so a
    // second pread must return 0.
    if (got == 0 || used < out.size()) {
      break;
    }
    out.resize(out.size() + CHUNK_BYTES);
  }
  out.resize(used);
  // An empty result counts as failure, which makes KeptFile reopen.
  return used > 0;
}

KeptFile::~KeptFile() {
  if (_fd >= 0) {
    ::close(_fd);
  }
}

bool KeptFile::read(std::string& out) {
  if (_fd >= 0 && read_from_start(_fd, out)) {
    return true;
  }
  if (_fd >= 0) {
    ::close(_fd);
  }
  // One fresh attempt per call; if open fails, _fd is -1 and the next call tries again.
  _fd = ::open(_path.c_str(), O_RDONLY | O_CLOEXEC);
  return _fd >= 0 && read_from_start(_fd, out);
}

}  // namespace pelorin::platform::linux_proc
