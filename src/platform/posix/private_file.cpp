#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace pelorin::platform {
namespace {

constexpr mode_t PRIVATE_FILE_MODE = 0600;
constexpr mode_t PRIVATE_DIR_MODE = 0700;

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, int error) {
  throw std::runtime_error(what + " '" + path.string() + "': " + std::strerror(error));
}

}  // namespace

void write_new_private_file(const std::filesystem::path& path, std::string_view text) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, PRIVATE_FILE_MODE);
  if (fd < 0) {
    fail("cannot create", path, errno);
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      fail("cannot write", path, error);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    fail("cannot write", path, errno);
  }
}

void create_private_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, PRIVATE_FILE_MODE);
  if (fd < 0) {
    fail("cannot open", path, errno);
  }
  ::close(fd);
}

void create_private_directories(const std::filesystem::path& path) {
  std::error_code ec;
  if (path.empty() || std::filesystem::is_directory(path, ec)) {
    return;
  }
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    create_private_directories(parent);
  }
  if (::mkdir(path.c_str(), PRIVATE_DIR_MODE) != 0 && errno != EEXIST) {
    fail("cannot create the folder", path, errno);
  }
  if (!std::filesystem::is_directory(path, ec)) {
    fail("cannot create the folder", path, ENOTDIR);
  }
}

}  // namespace pelorin::platform
