#pragma once

#include <string>
#include <string_view>

// Defined by the Windows backend only: for its own files and for the Win32 front end of the tray.
namespace pelorin::platform::windows {

// UTF-8 <-> UTF-16 for the wide Windows calls; invalid input is replaced, never thrown on.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The system's text for a Win32 error code, one line without the trailing newline.
std::string error_text(unsigned long code);

}  // namespace pelorin::platform::windows
