#pragma once

// A COM object owned like any other value: released once, when its owner goes.
#include <windows.h>

#include <cstdio>
#include <memory>
#include <string>

namespace pelorin::platform::windows {

struct ComReleaser {
  void operator()(IUnknown* object) const { object->Release(); }
};
template <typename T>
using ComPtr = std::unique_ptr<T, ComReleaser>;

// A failure code as Windows writes it ("0x80004005"), for messages.
inline std::string hresult_code(HRESULT result) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
  return code;
}

}  // namespace pelorin::platform::windows
