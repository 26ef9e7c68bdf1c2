#pragma once

#include <string>

namespace pelorin::platform::linux_proc {

// Reads a whole (small, virtual) file with plain system calls. False when it cannot be
// opened or read (a vanished process gives ENOENT or ESRCH).
bool read_file(const char* path, std::string& out);
bool read_file(const std::string& path, std::string& out);

}  // namespace pelorin::platform::linux_proc
