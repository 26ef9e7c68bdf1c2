// Autostart: the scheduled task "Pelorin" (logon trigger, highest run level; needs
// administrator rights), else the value "Pelorin" under the user's Run key.
#include <windows.h>

#include <array>
#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/autostart.h"
#include "platform/windows/child_process.h"
#include "platform/windows/wide_text.h"

namespace pelorin::platform {
namespace {

// Creating, querying and deleting all go by this name. Changing it would leave entries registered
// under the old name in place, neither found nor removed.
constexpr const wchar_t* TASK_NAME = L"Pelorin";
constexpr const wchar_t* REG_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* REG_NAME = L"Pelorin";

// schtasks from the system folder, never whatever a search path finds first.
std::wstring schtasks_path() {
  std::array<wchar_t, MAX_PATH> system{};
  const UINT length = GetSystemDirectoryW(system.data(), static_cast<UINT>(system.size()));
  if (length == 0 || length >= system.size()) {
    return L"schtasks.exe";
  }
  return std::wstring(system.data(), length) + L"\\schtasks.exe";
}

// Gives the exit code of schtasks, or nothing. Callers accept only a present code of 0 and treat
// the rest alike, as "no task".
std::optional<unsigned long> schtasks(const std::vector<std::wstring>& arguments) {
  return windows::run_hidden(schtasks_path(), arguments);
}

// Opens the Run key for the object's lifetime. The key is created only if it is missing and write
// access was asked for, so a mere query leaves the registry as it was. Check status() before using
// get().
class RunKey {
 public:
  explicit RunKey(REGSAM access) {
    _status = RegOpenKeyExW(HKEY_CURRENT_USER, REG_KEY, 0, access, &_key);
    if (_status == ERROR_FILE_NOT_FOUND && (access & KEY_SET_VALUE)) {
      _status = RegCreateKeyExW(HKEY_CURRENT_USER, REG_KEY, 0, nullptr, 0, access, nullptr, &_key,
                                nullptr);
    }
  }
  RunKey(const RunKey&) = delete;
  RunKey& operator=(const RunKey&) = delete;
  ~RunKey() {
    // Only a successful open or create left a key to close.
    if (_status == ERROR_SUCCESS) {
      RegCloseKey(_key);
    }
  }
  LONG status() const { return _status; }
  HKEY get() const { return _key; }

 private:
  HKEY _key = nullptr;
  LONG _status = ERROR_INVALID_HANDLE;
};

class WindowsAutostart : public AutostartRegistry {
 public:
  // Either place is enough: the task is asked first, the Run value only if no task was found.
  bool is_registered() override {
    const auto code = schtasks({L"/Query", L"/TN", TASK_NAME});
    if (code && *code == 0) {
      return true;
    }
    RunKey key(KEY_QUERY_VALUE);
    if (key.status() != ERROR_SUCCESS) {
      return false;
    }
    DWORD type = 0;
    DWORD size = 0;
    // With no data buffer the call reports just the type and the size, which is in bytes: 2 for a
    // lone terminator.
    const LONG status = RegQueryValueExW(key.get(), REG_NAME, nullptr, &type, nullptr, &size);
    // A value holding only its terminator is empty.
    return status == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ) &&
           size > sizeof(wchar_t);
  }

  void register_executable(const std::filesystem::path& executable,
                           const std::filesystem::path& /*icon*/) override {
    // The quotes keep a path with spaces together as one program name when the command line is
    // split at logon.
    const std::wstring target = L"\"" + executable.wstring() + L"\"";
    // /F overwrites an existing task without asking, so registering again, for instance after the
    // program moved, replaces the old path.
    const auto code = schtasks({L"/Create", L"/TN", TASK_NAME, L"/TR", target, L"/SC", L"ONLOGON",
                                L"/RL", L"HIGHEST", L"/F"});
    if (code && *code == 0) {
      return;
    }
    RunKey key(KEY_SET_VALUE);
    if (key.status() != ERROR_SUCCESS) {
      throw std::runtime_error(windows::error_text(static_cast<unsigned long>(key.status())));
    }
    // The size is in bytes and has to include the terminator: a target of 30 characters is stored
    // as 62 bytes.
    const LONG status = RegSetValueExW(key.get(), REG_NAME, 0, REG_SZ,
                                       reinterpret_cast<const BYTE*>(target.c_str()),
                                       static_cast<DWORD>((target.size() + 1) * sizeof(wchar_t)));
    if (status != ERROR_SUCCESS) {
      throw std::runtime_error(windows::error_text(static_cast<unsigned long>(status)));
    }
  }

  // Clears both places, since either may hold the entry. Results are not checked, so an entry that
  // was never there is no error; is_registered tells what remains.
  void unregister() override {
    schtasks({L"/Delete", L"/TN", TASK_NAME, L"/F"});
    RunKey key(KEY_SET_VALUE);
    if (key.status() == ERROR_SUCCESS) {
      RegDeleteValueW(key.get(), REG_NAME);
    }
  }
};

}  // namespace

std::unique_ptr<AutostartRegistry> make_autostart_registry() {
  return std::make_unique<WindowsAutostart>();
}

const char* autostart_menu_label() {
  return "Start with Windows";
}

}  // namespace pelorin::platform
