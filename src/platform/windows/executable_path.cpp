/*
 * Asks Windows for the running program's own path, doubling the buffer from MAX_PATH characters
 * over at most eight tries. It throws when the call fails or the last try is still too short.
 */
#include "platform/executable_path.h"

#include <windows.h>

#include <stdexcept>
#include <string>

#include "platform/wide_text.h"

namespace pelorin::platform {

std::filesystem::path current_executable_path() {
  // Long paths can exceed MAX_PATH; the buffer grows until the name fits.
  std::wstring buffer(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 8; ++attempt) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      throw std::runtime_error("Cannot find the executable's path: " +
                               windows::error_text(GetLastError()));
    }
    // A truncated name returns the full buffer size, so only a smaller length proves the path
    // whole.
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
  throw std::runtime_error("Cannot find the executable's path: it is too long");
}

}  // namespace pelorin::platform
