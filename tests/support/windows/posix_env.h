#pragma once
// setenv and unsetenv for the tests of the Windows build, on the C runtime's _putenv_s.
// Force-included into every test source there (see cmake/pelorin.cmake).
#ifdef _WIN32
#include <cstdlib>
#include <string>

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && std::getenv(name) != nullptr) {
    return 0;
  }
  return _putenv_s(name, value) == 0 ? 0 : -1;
}

// Paths are wide on Windows; the tests hand over path::c_str() as it is.
inline int setenv(const char* name, const wchar_t* value, int overwrite) {
  if (!overwrite && std::getenv(name) != nullptr) {
    return 0;
  }
  std::wstring wide_name;
  for (const char* c = name; *c != '\0'; ++c) {
    wide_name.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*c)));
  }
  return _wputenv_s(wide_name.c_str(), value) == 0 ? 0 : -1;
}

// An empty value removes the variable from the environment.
inline int unsetenv(const char* name) {
  return _putenv_s(name, "") == 0 ? 0 : -1;
}
#endif
