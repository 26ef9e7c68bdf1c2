// The desktop shell through ShellExecuteW's default "open" verb: the browser for web addresses,
// the mail program for mailto links, Explorer for folders.
#include "platform/shell.h"

#include <windows.h>
// windows.h first: shellapi.h relies on its types.
#include <shellapi.h>

#include "platform/wide_text.h"

namespace pelorin::platform {
namespace {

class WindowsShell : public Shell {
 public:
  bool open(const std::string& target) override {
    if (target.empty()) {
      return false;
    }
    // ShellExecute may use COM for some handlers; the caller's thread may not have it yet.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    const auto result = reinterpret_cast<INT_PTR>(ShellExecuteW(
        nullptr, L"open", windows::widen(target).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (SUCCEEDED(com)) {
      CoUninitialize();
    }
    // Values above 32 mean success.
    return result > 32;
  }
};

}  // namespace

std::unique_ptr<Shell> make_shell() {
  return std::make_unique<WindowsShell>();
}

}  // namespace pelorin::platform
