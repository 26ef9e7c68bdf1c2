// One instance per logon session through a named mutex ("Local\" is the session namespace).
// The handle stays open for the life of the process; the system releases it at exit.
#include <windows.h>

#include "platform/single_instance.h"
#include "platform/wide_text.h"
#include "platform/windows/win_handle.h"

namespace pelorin::platform {
namespace {

class MutexGuard : public InstanceGuard {
 public:
  explicit MutexGuard(HANDLE mutex) : _mutex(mutex) {}

 private:
  windows::WinHandle _mutex;
};

}  // namespace

InstanceClaim claim_single_instance(const std::string& name) {
  HANDLE mutex = CreateMutexW(nullptr, TRUE, windows::widen(name).c_str());
  const DWORD error = GetLastError();
  InstanceClaim claim;
  if (mutex == nullptr) {
    // The facility failed: run as the first instance rather than not at all.
    claim.first = true;
    return claim;
  }
  if (error == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    claim.first = false;
    return claim;
  }
  claim.first = true;
  claim.guard = std::make_unique<MutexGuard>(mutex);
  return claim;
}

}  // namespace pelorin::platform
