// Port access from the device node's metadata and the group database. The node is never
// opened: an open raises DTR and RTS, and on the board's auto-reset circuit that is a reset.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/port_access.h"

namespace pelorin::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* BY_ID_DIR = "/dev/serial/by-id";
constexpr const char* UDEV_RULE_NAME = "60-pelorin.rules";
// Where udev reads rules from, the administrator's folder first.
constexpr std::array<const char*, 4> UDEV_RULE_DIRS = {
    "/etc/udev/rules.d", "/usr/local/lib/udev/rules.d", "/usr/lib/udev/rules.d",
    "/lib/udev/rules.d"};
// Room for the strings of one passwd or group record. A record that needs more makes the lookup
// fail with ERANGE, and the callers then fall back to the numeric id or to false.
constexpr std::size_t NAME_BUFFER_BYTES = 16384;

// Same layout as the first column of ls -l: a character device with mode 0660 gives crw-rw----.
// Setuid, setgid and sticky bits are not shown, and a regular file keeps the leading dash.
std::string mode_text(mode_t mode) {
  std::string text(10, '-');
  if (S_ISCHR(mode)) {
    text[0] = 'c';
  } else if (S_ISBLK(mode)) {
    text[0] = 'b';
  } else if (S_ISDIR(mode)) {
    text[0] = 'd';
  } else if (S_ISLNK(mode)) {
    text[0] = 'l';
  } else if (S_ISSOCK(mode)) {
    text[0] = 's';
  } else if (S_ISFIFO(mode)) {
    text[0] = 'p';
  }
  constexpr std::array<mode_t, 9> BITS = {S_IRUSR, S_IWUSR, S_IXUSR, S_IRGRP, S_IWGRP,
                                          S_IXGRP, S_IROTH, S_IWOTH, S_IXOTH};
  constexpr const char* LETTERS = "rwxrwxrwx";
  for (std::size_t i = 0; i < BITS.size(); ++i) {
    if ((mode & BITS[i]) != 0) {
      text[i + 1] = LETTERS[i];
    }
  }
  return text;
}

std::string user_name(uid_t uid) {
  std::vector<char> buffer(NAME_BUFFER_BYTES);
  passwd entry{};
  passwd* found = nullptr;
  // A missing entry is no error: the call returns 0 and leaves found null. The name points into
  // buffer, so the return copies it out.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

std::string group_name(gid_t gid) {
  std::vector<char> buffer(NAME_BUFFER_BYTES);
  group entry{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->gr_name;
  }
  return std::to_string(gid);
}

bool process_has_group(gid_t gid) {
  // getgroups need not list the effective group id, so that one is compared by itself.
  if (::getegid() == gid) {
    return true;
  }
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) {
    return false;
  }
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = ::getgroups(count, groups.data());
  // Only the first got entries were filled in, and a failed second call gives -1.
  return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

// Whether the group database puts this user into the group (as a member or as the primary
// group).
bool database_has_user_in_group(gid_t gid) {
  std::vector<char> user_buffer(NAME_BUFFER_BYTES);
  passwd user{};
  passwd* found_user = nullptr;
  if (::getpwuid_r(::geteuid(), &user, user_buffer.data(), user_buffer.size(), &found_user) != 0 ||
      found_user == nullptr) {
    return false;
  }
  // The primary group is normally recorded in the passwd entry and not in the group's member list,
  // so it is tested first.
  if (found_user->pw_gid == gid) {
    return true;
  }
  std::vector<char> group_buffer(NAME_BUFFER_BYTES);
  group entry{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &entry, group_buffer.data(), group_buffer.size(), &found) != 0 ||
      found == nullptr) {
    return false;
  }
  for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member) {
    if (std::strcmp(*member, found_user->pw_name) == 0) {
      return true;
    }
  }
  return false;
}

// target must already be canonical, since each link is resolved and compared with it as a path. A
// missing by-id folder sets error and gives an empty list.
std::vector<std::string> by_id_links(const fs::path& target) {
  std::vector<std::string> links;
  std::error_code error;
  for (fs::directory_iterator it(BY_ID_DIR, error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    // A dangling link fails to resolve and is passed over; its error is kept apart so that the
    // walk goes on.
    if (fs::canonical(it->path(), ignored) == target && !ignored) {
      links.push_back(it->path().string());
    }
  }
  std::sort(links.begin(), links.end());
  return links;
}

std::optional<std::string> installed_udev_rule() {
  for (const char* dir : UDEV_RULE_DIRS) {
    const fs::path rule = fs::path(dir) / UDEV_RULE_NAME;
    std::error_code error;
    if (fs::exists(rule, error)) {
      return rule.string();
    }
  }
  return std::nullopt;
}

}  // namespace

// The udev rule is looked up first, so it is reported even for a device that is gone. Mode, owner
// and group need a successful stat, which follows links: a by-id path describes the node behind
// it.
PortAccess inspect_port_access(const std::string& device) {
  PortAccess access;
  access.udev_rule = installed_udev_rule();
  std::error_code error;
  const fs::path target = fs::canonical(device, error);
  if (!error) {
    access.links = by_id_links(target);
  }
  struct stat info {};
  if (::stat(device.c_str(), &info) != 0) {
    access.read_write = false;
    access.denied_reason = std::strerror(errno);
    return access;
  }
  access.mode = mode_text(info.st_mode);
  access.owner = user_name(info.st_uid);
  access.group = group_name(info.st_gid);
  // The permission check alone, with the effective ids, as an open would be judged.
  if (::faccessat(AT_FDCWD, device.c_str(), R_OK | W_OK, AT_EACCESS) == 0) {
    access.read_write = true;
    return access;
  }
  access.read_write = false;
  // errno is read before the group lookups below, which may overwrite it.
  access.denied_reason = std::strerror(errno);
  // True when the database lists the user but this process carries an older group set: a session
  // opened before the user joined group 20 still lacks 20 until the next login.
  access.group_pending = !process_has_group(info.st_gid) && database_has_user_in_group(info.st_gid);
  return access;
}

}  // namespace pelorin::platform
