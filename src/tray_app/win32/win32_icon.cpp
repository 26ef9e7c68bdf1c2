#include "tray_app/win32/win32_icon.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/wide_text.h"

namespace pelorin {
namespace {

// Deletes a GDI object at the end of a scope.
class GdiObject {
 public:
  explicit GdiObject(HGDIOBJ object) : _object(object) {}
  GdiObject(const GdiObject&) = delete;
  GdiObject& operator=(const GdiObject&) = delete;
  ~GdiObject() {
    if (_object != nullptr) {
      DeleteObject(_object);
    }
  }
  HBITMAP bitmap() const { return static_cast<HBITMAP>(_object); }

 private:
  HGDIOBJ _object;
};

[[noreturn]] void fail(const char* what) {
  throw ImageError(std::string("cannot make the tray icon: ") + what + ": " +
                   platform::windows::error_text(GetLastError()));
}

}  // namespace

Win32Icon& Win32Icon::operator=(Win32Icon&& other) noexcept {
  if (this != &other) {
    if (_icon != nullptr) {
      DestroyIcon(_icon);
    }
    _icon = other._icon;
    other._icon = nullptr;
  }
  return *this;
}

Win32Icon::~Win32Icon() {
  if (_icon != nullptr) {
    DestroyIcon(_icon);
  }
}

Win32Icon make_win32_icon(const RgbaImage& image) {
  const auto expected = static_cast<std::size_t>(image.width) * image.height * 4;
  if (image.width <= 0 || image.height <= 0 || image.pixels.size() != expected) {
    throw ImageError("cannot make the tray icon: the image has no pixels");
  }
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = image.width;
  header.bV5Height = -image.height;  // rows top to bottom, as in the image
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  GdiObject colour(CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS,
                                    &bits, nullptr, 0));
  ReleaseDC(nullptr, screen);
  if (colour.bitmap() == nullptr || bits == nullptr) {
    fail("colour bitmap");
  }
  auto* out = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i < expected; i += 4) {
    out[i + 0] = image.pixels[i + 2];  // blue, green, red, alpha in memory
    out[i + 1] = image.pixels[i + 1];
    out[i + 2] = image.pixels[i + 0];
    out[i + 3] = image.pixels[i + 3];
  }
  // With a 32-bit colour bitmap the alpha channel decides; the mask must still exist, and is
  // all clear so that it never hides a pixel.
  const std::vector<std::uint8_t> clear(static_cast<std::size_t>((image.width + 15) / 16) * 2 *
                                        image.height);
  GdiObject mask(CreateBitmap(image.width, image.height, 1, 1, clear.data()));
  if (mask.bitmap() == nullptr) {
    fail("mask bitmap");
  }
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = colour.bitmap();
  info.hbmMask = mask.bitmap();
  HICON icon = CreateIconIndirect(&info);  // copies both bitmaps
  if (icon == nullptr) {
    fail("icon");
  }
  return Win32Icon(icon);
}

}  // namespace pelorin
