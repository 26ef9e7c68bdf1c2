/*
 * A move-only owner whose destructor, move assignment and reset close through one validity check,
 * so a handle passed along by moves is closed once, by its last holder.
 */
#pragma once

#include <windows.h>

namespace pelorin::platform::windows {

// Owns a kernel handle (file, event, mutex, process); INVALID_HANDLE_VALUE and null both mean
// none.
class WinHandle {
 public:
  explicit WinHandle(HANDLE handle = nullptr) : _handle(handle) {}
  WinHandle(const WinHandle&) = delete;
  WinHandle& operator=(const WinHandle&) = delete;
  WinHandle(WinHandle&& other) noexcept : _handle(other.release()) {}
  WinHandle& operator=(WinHandle&& other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  ~WinHandle() { reset(); }

  HANDLE get() const { return _handle; }
  bool valid() const { return _handle != nullptr && _handle != INVALID_HANDLE_VALUE; }
  void reset(HANDLE handle = nullptr) {
    if (valid()) {
      CloseHandle(_handle);
    }
    _handle = handle;
  }
  // Gives the handle up without closing it; from here on the caller has to close it.
  HANDLE release() {
    HANDLE handle = _handle;
    _handle = nullptr;
    return handle;
  }

 private:
  HANDLE _handle;
};

}  // namespace pelorin::platform::windows
