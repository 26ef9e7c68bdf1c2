/*
 * Reads one machine-wide registry string in two steps, first its size and then its text, and
 * returns it narrowed; a failure of either step gives nullopt.
 */
#include "platform/windows/registry_text.h"

#include <windows.h>

#include <cwchar>

#include "platform/wide_text.h"

namespace pelorin::platform::windows {

std::optional<std::string> machine_registry_text(const wchar_t* key, const wchar_t* value) {
  DWORD size = 0;
  const DWORD flags = RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, value, flags, nullptr, nullptr, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  // The first call left the value's size here; the second needs the buffer's full capacity in
  // bytes.
  size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, value, flags, nullptr, text.data(), &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  text.resize(wcsnlen(text.c_str(), text.size()));
  return narrow(text);
}

}  // namespace pelorin::platform::windows
