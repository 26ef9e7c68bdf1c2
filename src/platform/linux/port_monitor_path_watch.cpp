#include "platform/linux/port_monitor_path_watch.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>
#include <system_error>

#include "common/trace.h"

namespace pelorin::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t FOLDER_GONE = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;
constexpr std::uint32_t ENTRY_APPEARED = IN_CREATE | IN_MOVED_TO;
// udev makes a node and sets its group and mode afterwards; only then may a user open it.
constexpr std::uint32_t OWN_FOLDER_MASK =
    ENTRY_APPEARED | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t ANCESTOR_MASK = ENTRY_APPEARED | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

bool entry_exists(const fs::path& path) {
  std::error_code error;
  // A dangling link counts: it appeared, and opening it is the caller's test.
  return fs::exists(fs::symlink_status(path, error));
}

bool is_folder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

}  // namespace

PathWatch::PathWatch(const std::string& path)
    : _path(fs::absolute(fs::path(path)).lexically_normal()), _path_text(path) {
  _fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (_fd < 0) {
    throw std::system_error(errno, std::generic_category(), "inotify_init1");
  }
  _arm();
  if (_wd < 0) {
    const int error = errno;
    ::close(_fd);
    throw std::system_error(error, std::generic_category(),
                            "inotify_add_watch on the folders of " + path);
  }
}

PathWatch::~PathWatch() {
  ::close(_fd);
}

bool PathWatch::_arm() {
  for (;;) {
    const bool own = _arm_once();
    if (own || _wd < 0 || !is_folder(_next_folder())) {
      return own;
    }
    // The next folder on the way was made between the look and the watch, so its creation was
    // not seen: watch from there instead.
    ::inotify_rm_watch(_fd, _wd);
  }
}

bool PathWatch::_arm_once() {
  _wd = -1;
  _at_own_folder = false;
  const fs::path own_folder = _path.parent_path();
  for (fs::path folder = own_folder;; folder = folder.parent_path()) {
    if (is_folder(folder)) {
      const bool own = folder == own_folder;
      _wd = ::inotify_add_watch(_fd, folder.c_str(), own ? OWN_FOLDER_MASK : ANCESTOR_MASK);
      if (_wd >= 0) {
        _watched_folder = folder;
        _at_own_folder = own;
        return own;
      }
      if (errno != ENOENT && errno != ENOTDIR) {
        return false;  // no access, or out of watches
      }
      // Removed meanwhile: go on upwards.
    }
    if (folder == folder.root_path() || folder.empty()) {
      return false;
    }
  }
}

fs::path PathWatch::_next_folder() const {
  const fs::path rest = _path.lexically_relative(_watched_folder);
  return rest.empty() ? fs::path() : _watched_folder / *rest.begin();
}

bool PathWatch::_rearm() {
  if (_wd >= 0) {
    ::inotify_rm_watch(_fd, _wd);  // fails harmlessly when the kernel dropped it already
  }
  _arm();
  if (_wd < 0) {
    trace("Port monitor: cannot watch the folders of " + _path_text + " any more");
    return false;
  }
  return _at_own_folder && entry_exists(_path);
}

bool PathWatch::_handle(const inotify_event& event) {
  if (event.mask & IN_Q_OVERFLOW) {
    return _rearm();  // events were lost
  }
  if (event.wd != _wd) {
    return false;  // a watch given up before
  }
  if (event.mask & FOLDER_GONE) {
    return _rearm();
  }
  if (event.len == 0) {
    return false;
  }
  const std::string_view name(event.name);
  if (_at_own_folder) {
    return name == _path.filename().native() && (event.mask & (ENTRY_APPEARED | IN_ATTRIB));
  }
  if (name == _next_folder().filename().native() && (event.mask & ENTRY_APPEARED)) {
    return _rearm();
  }
  return false;
}

bool PathWatch::read_events() {
  alignas(inotify_event) char buffer[4096];
  bool appeared = false;
  for (;;) {
    const ssize_t n = ::read(_fd, buffer, sizeof buffer);
    if (n <= 0) {
      return appeared;  // EAGAIN: all read
    }
    for (ssize_t offset = 0; offset < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      appeared = _handle(*event) || appeared;
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

}  // namespace pelorin::platform
