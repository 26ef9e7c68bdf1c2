// Autostart: the scheduled task "Pelorin" (logon trigger, highest run level; needs
// administrator rights), else the value "Pelorin" under the user's Run key.
#include <windows.h>
#define SECURITY_WIN32
#include <secext.h>

#include <array>
#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/autostart.h"
#include "platform/wide_text.h"
#include "platform/windows/child_process.h"
#include "platform/windows/task_definition.h"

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

// DOMAIN\user of this process, or empty when the system does not say.
std::wstring current_user() {
  std::array<wchar_t, 512> name{};
  ULONG size = static_cast<ULONG>(name.size());
  if (GetUserNameExW(NameSamCompatible, name.data(), &size) == 0) {
    return {};
  }
  return std::wstring(name.data(), size);
}

// The task definition in a file of its own for the time schtasks reads it.
class TaskFile {
 public:
  explicit TaskFile(const std::wstring& xml) {
    std::array<wchar_t, MAX_PATH + 1> folder{};
    std::array<wchar_t, MAX_PATH + 1> path{};
    const DWORD length = GetTempPathW(static_cast<DWORD>(folder.size()), folder.data());
    if (length == 0 || length >= folder.size() ||
        GetTempFileNameW(folder.data(), L"plt", 0, path.data()) == 0) {
      return;
    }
    _path = path.data();
    HANDLE file = CreateFileW(_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      return;
    }
    // UTF-16 little endian with its byte order mark, as the declaration says.
    const std::wstring text = L"\xFEFF" + xml;
    const auto bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    DWORD written = 0;
    _ready = WriteFile(file, text.data(), bytes, &written, nullptr) != 0 && written == bytes;
    CloseHandle(file);
  }
  TaskFile(const TaskFile&) = delete;
  TaskFile& operator=(const TaskFile&) = delete;
  ~TaskFile() {
    if (!_path.empty()) {
      DeleteFileW(_path.c_str());
    }
  }
  bool ready() const { return _ready; }
  const std::wstring& path() const { return _path; }

 private:
  std::wstring _path;
  bool _ready = false;
};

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

// A task from a full definition: schtasks' own options would leave the defaults that stop it
// on battery and after 72 hours.
bool create_task(const std::wstring& command) {
  const TaskFile file(windows::logon_task_xml(command, current_user()));
  if (!file.ready()) {
    return false;
  }
  const auto code = schtasks({L"/Create", L"/TN", TASK_NAME, L"/XML", file.path(), L"/F"});
  return code && *code == 0;
}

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
    const std::wstring target = L"\"" + executable.wstring() + L"\"";
    if (create_task(target)) {
      return;
    }
    RunKey key(KEY_SET_VALUE);
    if (key.status() != ERROR_SUCCESS) {
      throw std::runtime_error(windows::error_text(static_cast<unsigned long>(key.status())));
    }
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

const char* autostart_failure_text() {
  return "Failed to set autostart in registry: ";
}

}  // namespace pelorin::platform
