/*
 * Both sides of publishing virtual boards through a folder: PublishedBoard writes an entry, and
 * list_virtual_boards reads the entries of all boards. The two meet only in the file system. The
 * pid file claims a name for a process, while the link says which terminal to open, so a board can
 * hold its name without offering a terminal. The constructor claims the name, point_to and
 * withdraw then set and remove the link, and the destructor gives up both.
 */
#include "platform/linux/virtual_board_ports.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace pelorin::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* PID_SUFFIX = ".pid";
constexpr const char* BOARD_NAME = "virtual-board";
// The names tried run from "virtual-board" to "virtual-board-100".
constexpr int MAX_BOARDS = 100;

// A missing, empty or non-numeric file gives none. Zero and negative numbers are refused because
// kill takes them as process groups, and 0, the caller's own group, would look alive.
std::optional<pid_t> read_pid(const fs::path& file) {
  std::ifstream in(file);
  long value = 0;
  if (!(in >> value) || value <= 0) {
    return std::nullopt;
  }
  return static_cast<pid_t>(value);
}

// Signal 0 delivers nothing and only checks the target. EPERM means that the process exists but
// may not be signalled, so it counts as alive.
bool process_alive(pid_t pid) {
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

// The pid of the live process that holds the name, if any.
std::optional<pid_t> holder(const fs::path& folder, const std::string& name) {
  const auto pid = read_pid(folder / (name + PID_SUFFIX));
  return pid && process_alive(*pid) ? pid : std::nullopt;
}

bool leads_to_terminal(const fs::path& link) {
  std::error_code error;
  // symlink_status looks at the link itself, so a plain file or a device node under this name is
  // refused.
  if (!fs::is_symlink(fs::symlink_status(link, error))) {
    return false;
  }
  struct stat target {};
  // stat follows the link: it fails on a dangling one, and the target must be a character device,
  // as a pseudo-terminal is.
  return ::stat(link.c_str(), &target) == 0 && S_ISCHR(target.st_mode);
}

// Entries name what a host will open: only a folder of the user's own that nobody else may
// write into is read.
bool private_folder(const fs::path& folder) {
  struct stat st {};
  // lstat keeps a symbolic link from passing as the folder it leads to. Others may have read
  // access: mode 0755 passes, 0775 does not.
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::runtime_error failure(const std::string& what, const fs::path& path, int error) {
  return std::runtime_error(what + " " + path.string() + ": " + std::strerror(error));
}

}  // namespace

// Only builds the path; the folder need not exist yet.
std::optional<fs::path> virtual_board_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') {
    return std::nullopt;
  }
  return fs::path(runtime) / "pelorin" / "boards";
}

std::vector<PortInfo> list_virtual_boards(const fs::path& folder) {
  std::vector<PortInfo> boards;
  if (!private_folder(folder)) {
    return boards;
  }
  std::error_code error;
  // The error_code overloads keep iteration from throwing; an error ends the walk, and the boards
  // found so far are still returned.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const fs::path entry = it->path();
    // The walk goes by pid files: "virtual-board-2.pid" leads to the link "virtual-board-2", and a
    // link without a pid file is not noticed.
    if (entry.extension() != PID_SUFFIX) {
      continue;
    }
    const std::string name = entry.stem().string();
    const auto pid = holder(folder, name);
    const fs::path link = folder / name;
    if (!pid || !leads_to_terminal(link)) {
      continue;
    }
    PortInfo port;
    port.device = link.string();
    port.description = VIRTUAL_BOARD_DESCRIPTION;
    port.manufacturer = "Pelorin";
    port.hwid = "virtual board, process " + std::to_string(*pid);
    port.usb = false;
    boards.push_back(std::move(port));
  }
  // Directory order is unspecified, so the list is sorted for a steady result. The order is by
  // text: "virtual-board-10" comes before "virtual-board-2".
  std::sort(boards.begin(), boards.end(),
            [](const PortInfo& a, const PortInfo& b) { return a.device < b.device; });
  return boards;
}

PublishedBoard::PublishedBoard(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) {
    throw std::runtime_error("cannot make " + folder.string() + ": " + error.message());
  }
  // create_directories follows the umask, which could leave the folders writable by a group, and
  // private_folder would then refuse to list them.
  fs::permissions(folder.parent_path(), fs::perms::owner_all, error);
  fs::permissions(folder, fs::perms::owner_all, error);
  for (int n = 1; n <= MAX_BOARDS; ++n) {
    const std::string name =
        n == 1 ? BOARD_NAME : std::string(BOARD_NAME) + "-" + std::to_string(n);
    const fs::path pid_file = folder / (name + PID_SUFFIX);
    if (holder(folder, name)) {
      continue;
    }
    // A name left by a board that ended: taken over. O_EXCL decides between two boards that
    // start at once.
    fs::remove(pid_file, error);
    const int fd = ::open(pid_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      // Another board created the file after the removal above, so the next name is tried.
      if (errno == EEXIST) {
        continue;
      }
      throw failure("cannot write", pid_file, errno);
    }
    const std::string text = std::to_string(::getpid()) + "\n";
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written) {
      // A destructor does not run when its constructor throws, so the incomplete pid file has to
      // be removed here.
      fs::remove(pid_file, error);
      throw failure("cannot write", pid_file, EIO);
    }
    _link = folder / name;
    _pid_file = pid_file;
    // A link left by the earlier holder would otherwise be listed under this process, though it
    // leads to the old terminal.
    fs::remove(_link, error);
    return;
  }
  throw std::runtime_error("no free name in " + folder.string());
}

PublishedBoard::~PublishedBoard() {
  // The link goes before the pid file. In the other order a new board could claim the name in
  // between and lose its fresh link.
  withdraw();
  std::error_code ignored;
  fs::remove(_pid_file, ignored);
}

void PublishedBoard::point_to(const fs::path& terminal) {
  const fs::path temporary = _link.string() + ".new";
  std::error_code error;
  // create_symlink fails on an existing name, so a leftover from an interrupted call is cleared
  // first.
  fs::remove(temporary, error);
  fs::create_symlink(terminal, temporary, error);
  if (!error) {
    // Renaming over the old link leaves no moment without one: a reader finds either the old
    // terminal or the new one.
    fs::rename(temporary, _link, error);
  }
  if (error) {
    fs::remove(temporary, error);
    throw std::runtime_error("cannot publish " + _link.string() + ": " + error.message());
  }
}

// The pid file stays, so the name remains claimed and point_to can publish again. A link that is
// already gone is no error.
void PublishedBoard::withdraw() {
  std::error_code ignored;
  fs::remove(_link, ignored);
}

}  // namespace pelorin::platform
