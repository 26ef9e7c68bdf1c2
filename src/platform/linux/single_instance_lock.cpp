#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/single_instance.h"

namespace pelorin::platform {
namespace {

// An open descriptor holding an exclusive flock; closing it (or the process ending) frees it.
class FlockGuard : public InstanceGuard {
 public:
  explicit FlockGuard(int fd) : _fd(fd) {}
  ~FlockGuard() override { ::close(_fd); }
  FlockGuard(const FlockGuard&) = delete;
  FlockGuard& operator=(const FlockGuard&) = delete;

 private:
  int _fd;
};

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The user's runtime directory; without one, a private folder in /tmp named after the user.
std::filesystem::path lock_directory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    return runtime;
  }
  const std::filesystem::path dir = "/tmp/pelorin-" + std::to_string(::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    fail("cannot create " + dir.string());
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    fail("cannot inspect " + dir.string());
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    throw std::runtime_error(dir.string() + " is not a private directory of this user");
  }
  return dir;
}

// "Local\Name" becomes "Name.lock": the namespace prefix is what the runtime directory gives.
std::string lock_file_name(const std::string& name) {
  std::string base =
      name.substr(name.find_last_of('\\') == std::string::npos ? 0 : name.find_last_of('\\') + 1);
  for (char& c : base) {
    if (c == '/') {
      c = '_';
    }
  }
  return (base.empty() ? std::string("instance") : base) + ".lock";
}

}  // namespace

InstanceClaim claim_single_instance(const std::string& name) {
  const std::filesystem::path path = lock_directory() / lock_file_name(name);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    fail("cannot open " + path.string());
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return {false, nullptr};
    }
    errno = err;
    fail("cannot lock " + path.string());
  }
  return {true, std::make_unique<FlockGuard>(fd)};
}

}  // namespace pelorin::platform
