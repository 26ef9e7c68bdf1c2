#pragma once

#include <windows.h>

namespace pelorin::test {

// Wine exports wine_get_version from ntdll; Windows does not.
inline bool running_under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace pelorin::test
