#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace pelorin::platform {

// Why a folder, as lstat describes it, is no safe place for the user's lock: absent when it is
// a real folder (not a link) that belongs to the user and that nobody else may enter.
std::optional<std::string> private_folder_problem(const struct stat& st, uid_t user);

}  // namespace pelorin::platform
