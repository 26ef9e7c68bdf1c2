#include "common/thread_name.h"

#include <windows.h>

#include "platform/wide_text.h"

namespace pelorin::platform {

void set_current_thread_name(const std::string& name) {
  // SetThreadDescription exists from Windows 10 1607 on; older systems (and some Wine
  // versions) lack it, so it is looked up instead of linked.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (!kernel) {
    return;
  }
  auto set_description = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
  if (set_description) {
    set_description(GetCurrentThread(), windows::widen(name).c_str());
  }
}

void keep_stop_signals_from_current_thread() {}

}  // namespace pelorin::platform
