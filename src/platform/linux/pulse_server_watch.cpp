#include "platform/linux/pulse_server_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace pelorin::platform {
namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

bool is_socket(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

bool is_folder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// True when a client.conf names a server of its own.
bool configured_in_client_conf() {
  std::vector<std::string> files = {"/etc/pulse/client.conf"};
  if (const std::string home = env("HOME"); !home.empty()) {
    files.push_back(home + "/.config/pulse/client.conf");
  }
  if (const std::string xdg = env("XDG_CONFIG_HOME"); !xdg.empty()) {
    files.push_back(xdg + "/pulse/client.conf");
  }
  for (const std::string& file : files) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      const auto start = line.find_first_not_of(" \t");
      if (start != std::string::npos && line.compare(start, 14, "default-server") == 0) {
        return true;
      }
    }
  }
  return false;
}

// The socket of a PULSE_SERVER that names one local socket ("unix:/path" or "/path"); empty
// for anything else (a host, a list), which only libpulse can try.
std::string local_socket_of(const std::string& server) {
  std::string path = server;
  if (path.rfind("unix:", 0) == 0) {
    path = path.substr(5);
  }
  if (path.empty() || path.front() != '/' || path.find_first_of(" \t") != std::string::npos) {
    return {};
  }
  return path;
}

void close_fd(int fd) {
  if (fd >= 0) {
    ::close(fd);
  }
}

}  // namespace

PulseServerWatch::PulseServerWatch() : _cancel_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (const std::string server = env("PULSE_SERVER"); !server.empty()) {
    if (const std::string socket = local_socket_of(server); !socket.empty()) {
      _sockets.push_back(socket);
    } else {
      _configured = true;
    }
    return;
  }
  if (configured_in_client_conf()) {
    _configured = true;
    return;
  }
  if (const std::string runtime = env("PULSE_RUNTIME_PATH"); !runtime.empty()) {
    _sockets.push_back(runtime + "/native");
  }
  if (const std::string xdg = env("XDG_RUNTIME_DIR"); !xdg.empty()) {
    _sockets.push_back(xdg + "/pulse/native");
  }
  _sockets.emplace_back("/run/pulse/native");
}

PulseServerWatch::~PulseServerWatch() {
  close_fd(_cancel_fd);
}

bool PulseServerWatch::_any_socket() const {
  return std::any_of(_sockets.begin(), _sockets.end(), is_socket);
}

bool PulseServerWatch::reachable() const {
  return _configured || _any_socket();
}

bool PulseServerWatch::_watch_folders(int inotify) const {
  constexpr std::uint32_t EVENTS = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
  bool any = false;
  for (const std::string& socket : _sockets) {
    std::filesystem::path folder = std::filesystem::path(socket).parent_path();
    while (!folder.empty() && !is_folder(folder.string()) && folder != folder.root_path()) {
      folder = folder.parent_path();
    }
    if (!folder.empty() && ::inotify_add_watch(inotify, folder.c_str(), EVENTS) >= 0) {
      any = true;
    }
  }
  return any;
}

void PulseServerWatch::wait(double retry_seconds) {
  const int retry_ms = static_cast<int>(std::ceil(std::max(0.0, retry_seconds) * 1000.0));
  for (;;) {
    const int inotify = _configured ? -1 : ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // Watched before looking, so a socket made in between is not missed.
    const bool watching = inotify >= 0 && _watch_folders(inotify);
    // A socket that is there did not answer (a stale one, a stopped server): try again at the
    // retry rate; one that is not there can only come with a folder event.
    const int timeout_ms = !watching || _any_socket() ? retry_ms : -1;
    std::array<pollfd, 2> fds = {{{_cancel_fd, POLLIN, 0}, {inotify, POLLIN, 0}}};
    const nfds_t count = inotify >= 0 ? 2 : 1;
    int ready = 0;
    do {
      ready = ::poll(fds.data(), count, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    close_fd(inotify);
    if (ready <= 0 || (fds[0].revents & POLLIN) != 0 || _any_socket()) {
      return;  // time is up, cancelled, or a socket is there now
    }
    // Something else was made (a folder on the way, another file): watch again.
  }
}

void PulseServerWatch::cancel() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(_cancel_fd, &one, sizeof one);
}

}  // namespace pelorin::platform
