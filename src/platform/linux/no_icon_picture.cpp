// A build without Qt has no ICO codec: every picture is refused, so a logo falls back to PNG.
#include "platform/icon_pictures.h"

namespace pelorin::platform {

DecodedImage decode_icon_picture(std::span<const std::uint8_t>, std::size_t) {
  throw ImageDecodeError("cannot decode icon: this build has no ICO codec (no Qt 6 Gui)");
}

}  // namespace pelorin::platform
