#pragma once

#include <windows.h>

#include "tray_app/rgba_image.h"

namespace pelorin {

// Owns an icon handle.
class Win32Icon {
 public:
  explicit Win32Icon(HICON icon = nullptr) : _icon(icon) {}
  Win32Icon(const Win32Icon&) = delete;
  Win32Icon& operator=(const Win32Icon&) = delete;
  Win32Icon(Win32Icon&& other) noexcept : _icon(other._icon) { other._icon = nullptr; }
  Win32Icon& operator=(Win32Icon&& other) noexcept;
  ~Win32Icon();

  HICON get() const { return _icon; }

 private:
  HICON _icon;
};

// An icon with the image's colours and alpha, at the image's size (32-bit colour bitmap, so
// the alpha channel is the icon's transparency). Throws ImageError when it cannot be made.
Win32Icon make_win32_icon(const RgbaImage& image);

}  // namespace pelorin
