#pragma once

#include <optional>
#include <string>

namespace pelorin::platform::windows {

// A REG_SZ value under HKEY_LOCAL_MACHINE, read in the 64-bit view; absent when the key or
// value is missing or of another type.
std::optional<std::string> machine_registry_text(const wchar_t* key, const wchar_t* value);

}  // namespace pelorin::platform::windows
