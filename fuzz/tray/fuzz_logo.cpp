// Logo files through the ICO container reader (PNG and DIB pictures) and the resize to the
// icon size.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tray_app/image_resize.h"
#include "tray_app/logo_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const pelorin::RgbaImage image = pelorin::decode_ico_bytes(bytes, 64);
    if (image.width <= 256 && image.height <= 256) {
      (void)pelorin::resize_lanczos(image, 64, 64);
    }
  } catch (const pelorin::ImageError&) {
    // a damaged logo is skipped
  }
  return 0;
}
