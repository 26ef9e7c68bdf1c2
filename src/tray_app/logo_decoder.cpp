#include "tray_app/logo_decoder.h"

#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "common/text.h"
#include "platform/icon_decoder.h"
#include "platform/image_decoder.h"

namespace pelorin {
namespace {

bool is_png(std::string_view data) {
  return data.size() >= 8 && data.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8);
}

std::span<const std::uint8_t> as_bytes(std::string_view bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

RgbaImage as_rgba(platform::DecodedImage decoded) {
  RgbaImage image;
  image.width = decoded.width;
  image.height = decoded.height;
  image.pixels = std::move(decoded.pixels);
  return image;
}

}  // namespace

RgbaImage decode_image_bytes(std::string_view bytes) {
  if (bytes.empty()) {
    throw ImageError("no picture data");
  }
  // Logos are PNG; the album-art decoder would take JPEG too.
  if (!is_png(bytes)) {
    throw ImageError("not a PNG picture");
  }
  try {
    return as_rgba(platform::decode_image(as_bytes(bytes), platform::PixelFormat::RGBA));
  } catch (const platform::ImageDecodeError& e) {
    throw ImageError(e.what());
  }
}

RgbaImage decode_ico_bytes(std::string_view bytes, int preferred_side) {
  try {
    return as_rgba(platform::decode_icon(as_bytes(bytes), preferred_side));
  } catch (const platform::ImageDecodeError& e) {
    throw ImageError(e.what());
  }
}

RgbaImage load_logo_file(const std::filesystem::path& path, int preferred_side) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw ImageError("cannot open " + path.string());
  }
  std::ostringstream content;
  content << in.rdbuf();
  const std::string bytes = content.str();
  if (to_lower_ascii(path.extension().string()) == ".ico") {
    return decode_ico_bytes(bytes, preferred_side);
  }
  return decode_image_bytes(bytes);
}

}  // namespace pelorin
