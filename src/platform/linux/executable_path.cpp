/*
 * Asks the kernel through the /proc/self/exe link, so the result depends on neither argv[0] nor
 * the working directory.
 */
#include "platform/executable_path.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace pelorin::platform {

std::filesystem::path current_executable_path() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) {
    throw std::runtime_error(std::string("cannot find the executable: ") + std::strerror(errno));
  }
  // readlink adds no terminating NUL, so the string is built from the returned length.
  return std::filesystem::path(std::string(buffer, static_cast<std::size_t>(n)));
}

}  // namespace pelorin::platform
