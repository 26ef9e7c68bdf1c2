// The user's profile folders are private through their inherited access lists; files and
// folders made here simply inherit them.
#include "platform/private_file.h"

#include <windows.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <system_error>

namespace pelorin::platform {
namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, DWORD error) {
  throw std::runtime_error(what + " '" + path.string() +
                           "': " + std::system_category().message(static_cast<int>(error)));
}

}  // namespace

// CREATE_NEW makes the call fail when the path already exists, so existing content is never
// overwritten. The share mode of 0 keeps other opens out until the handle is closed.
void write_new_private_file(const std::filesystem::path& path, std::string_view text) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    fail("cannot create", path, GetLastError());
  }
  std::size_t done = 0;
  while (done < text.size()) {
    // WriteFile counts in a DWORD, so a large text goes out in pieces of at most 1 MiB: 2.5 MiB
    // takes three calls when each is written whole.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1u << 20));
    DWORD written = 0;
    if (!WriteFile(file, text.data() + done, chunk, &written, nullptr) || written == 0) {
      // Read before CloseHandle, which may replace the thread's last error.
      const DWORD error = GetLastError();
      CloseHandle(file);
      fail("cannot write", path, error);
    }
    done += written;
  }
  if (!CloseHandle(file)) {
    fail("cannot write", path, GetLastError());
  }
}

// OPEN_ALWAYS creates a missing file and opens an existing one without truncating it, so repeated
// calls keep the content.
void create_private_file(const std::filesystem::path& path) {
  HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    fail("cannot open", path, GetLastError());
  }
  CloseHandle(file);
}

void create_private_directories(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // Folders that already exist are not an error.
  if (ec) {
    throw std::runtime_error("cannot create the folder '" + path.string() + "': " + ec.message());
  }
}

}  // namespace pelorin::platform
