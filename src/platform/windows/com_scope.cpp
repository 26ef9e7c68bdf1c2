/*
 * Pairs COM initialisation with its undoing; S_FALSE also counts as success, because it too needs
 * a CoUninitialize.
 */
#include "platform/windows/com_scope.h"

#include <objbase.h>

namespace pelorin::platform::windows {

ComScope::ComScope() {
  const HRESULT result = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  _initialised = SUCCEEDED(result);
}

ComScope::~ComScope() {
  if (_initialised) {
    CoUninitialize();
  }
}

}  // namespace pelorin::platform::windows
