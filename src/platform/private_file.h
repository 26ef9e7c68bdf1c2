#pragma once

#include <filesystem>
#include <string_view>

namespace pelorin::platform {

// Creates a new file that only the user may read and write and writes the text into it. The
// file must not exist yet (a name chosen to be unique), so nothing prepared beforehand, a
// link included, is written through. Throws std::runtime_error naming the file and the
// system's reason.
void write_new_private_file(const std::filesystem::path& path, std::string_view text);

// Creates the file, empty and for the user only, when it is missing; an existing file keeps
// its contents and its access rights. Throws std::runtime_error with the system's reason.
void create_private_file(const std::filesystem::path& path);

// Creates the folder and any missing parents; the folders created here are for the user only,
// existing ones are left as they are. Throws std::runtime_error with the system's reason.
void create_private_directories(const std::filesystem::path& path);

}  // namespace pelorin::platform
