#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/linux/private_folder.h"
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

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The folder when it is safe, after creating it (for the user only) when asked to and missing;
// otherwise absent, with the reason added to the refusals.
std::optional<std::filesystem::path> safe_folder(const std::filesystem::path& dir, bool create,
                                                 std::vector<std::string>& refused) {
  if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    refused.push_back(
        "Not using '" + dir.string() +
        "' for the single-instance lock: it cannot be created: " + std::strerror(errno));
    return std::nullopt;
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    refused.push_back("Not using '" + dir.string() +
                      "' for the single-instance lock: " + std::strerror(errno));
    return std::nullopt;
  }
  if (const auto problem = private_folder_problem(st, ::getuid())) {
    refused.push_back("Not using '" + dir.string() + "' for the single-instance lock: " + *problem);
    return std::nullopt;
  }
  return dir;
}

// The user's runtime folder; else a folder of the user's own in the temporary folder; else
// one in the user's cache. A folder that another user could have made or may write into is
// refused: they could hold the lock (and keep Pelorin from starting) or replace it.
std::optional<std::filesystem::path> lock_directory(std::vector<std::string>& refused) {
  const std::string runtime = environment("XDG_RUNTIME_DIR");
  if (!runtime.empty() && runtime.front() == '/') {
    if (auto dir = safe_folder(runtime, false, refused)) {
      return dir;
    }
  }
  std::string temp = environment("TMPDIR");
  if (temp.empty() || temp.front() != '/') {
    temp = "/tmp";
  }
  const std::string user_folder = "pelorin-" + std::to_string(::getuid());
  if (auto dir = safe_folder(std::filesystem::path(temp) / user_folder, true, refused)) {
    return dir;
  }
  std::string cache = environment("XDG_CACHE_HOME");
  if (cache.empty() || cache.front() != '/') {
    const std::string home = environment("HOME");
    if (home.empty() || home.front() != '/') {
      return std::nullopt;
    }
    cache = home + "/.cache";
  }
  std::error_code ignored;
  std::filesystem::create_directories(cache, ignored);
  return safe_folder(std::filesystem::path(cache) / "pelorin", true, refused);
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

std::optional<std::string> private_folder_problem(const struct stat& st, uid_t user) {
  if (S_ISLNK(st.st_mode)) {
    return "it is a symbolic link";
  }
  if (!S_ISDIR(st.st_mode)) {
    return "it is not a folder";
  }
  if (st.st_uid != user) {
    return "it belongs to user " + std::to_string(st.st_uid) + ", not to this user (" +
           std::to_string(user) + ")";
  }
  if ((st.st_mode & 077) != 0) {
    return "other users have access to it (mode " + octal(st.st_mode) + ", not 0700)";
  }
  return std::nullopt;
}

InstanceClaim claim_single_instance(const std::string& name) {
  InstanceClaim claim;
  const std::optional<std::filesystem::path> dir = lock_directory(claim.refused);
  if (!dir) {
    // No place that another user cannot tamper with: run, as when the lock itself fails.
    claim.refused.push_back("Running without the single-instance lock: no private folder for it");
    return claim;
  }
  const std::filesystem::path path = *dir / lock_file_name(name);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    fail("cannot open " + path.string());
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      claim.first = false;
      return claim;
    }
    errno = err;
    fail("cannot lock " + path.string());
  }
  claim.guard = std::make_unique<FlockGuard>(fd);
  return claim;
}

}  // namespace pelorin::platform
