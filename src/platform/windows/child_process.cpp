/*
 * Turns a program and its arguments into one command line, starts it with its standard streams on
 * the null device, and blocks until it ends. Each part is quoted first, because Windows hands a
 * child a single string that the child splits itself. An absent result means that the start failed
 * or the exit code could not be read; a non-zero code is still a result.
 */
#include "platform/windows/child_process.h"

#include <windows.h>

#include "platform/windows/win_handle.h"

namespace pelorin::platform::windows {

std::wstring quote_argument(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    return argument;
  }
  std::wstring out = L"\"";
  // Backslashes are held back until the next character shows whether they precede a quote: a"b
  // becomes "a\"b".
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote itself escaped.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::optional<unsigned long> run_hidden(const std::wstring& program,
                                        const std::vector<std::wstring>& arguments) {
  std::wstring command = quote_argument(program);
  for (const auto& argument : arguments) {
    command += L" " + quote_argument(argument);
  }
  // The handle must be inheritable, or the child could not use it as a standard stream.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  WinHandle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                            nullptr));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  startup.hStdInput = nul.get();
  startup.hStdOutput = nul.get();
  startup.hStdError = nul.get();
  PROCESS_INFORMATION process{};
  // The program is named on its own, so no search through the command line can pick another.
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &startup, &process)) {
    return std::nullopt;
  }
  WinHandle process_handle(process.hProcess);
  WinHandle thread_handle(process.hThread);
  WaitForSingleObject(process_handle.get(), INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(process_handle.get(), &code)) {
    return std::nullopt;
  }
  return code;
}

}  // namespace pelorin::platform::windows
