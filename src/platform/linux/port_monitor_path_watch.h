#pragma once

#include <sys/inotify.h>

#include <filesystem>
#include <string>

namespace pelorin::platform {

// Watches one path through inotify for its appearance: a device node, a by-id link or a pty
// symlink made or replaced in its folder, or its metadata changed (udev's chmod of a new node).
// A folder of the path that does not exist yet is waited for from the nearest one that does,
// and a folder that goes away is waited for again. One inotify descriptor per watch; used from
// one thread.
class PathWatch {
 public:
  // Throws std::system_error when inotify cannot be used at all.
  explicit PathWatch(const std::string& path);
  ~PathWatch();
  PathWatch(const PathWatch&) = delete;
  PathWatch& operator=(const PathWatch&) = delete;

  // The descriptor to poll for input.
  int fd() const { return _fd; }
  const std::string& path() const { return _path_text; }

  // Reads the waiting events; true when the path appeared (or may have, after lost events).
  bool read_events();

 private:
  // Watches the deepest existing folder on the way to the path; true when that is the path's
  // own folder.
  bool _arm();
  // One look upwards from the path's own folder, watching the first folder that exists.
  bool _arm_once();
  // The folder after the watched one on the way to the path (empty when there is none).
  std::filesystem::path _next_folder() const;
  // Handles one event; true when the path appeared.
  bool _handle(const inotify_event& event);
  // Re-arms after the watched folder changed; true when the path exists now, since it appeared
  // while no watch covered it.
  bool _rearm();

  int _fd = -1;
  int _wd = -1;
  std::filesystem::path _path;
  std::string _path_text;
  std::filesystem::path _watched_folder;
  bool _at_own_folder = false;
};

}  // namespace pelorin::platform
