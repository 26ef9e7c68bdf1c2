/*
 * Turns the bytes of a logo file into an RGBA picture. load_logo_file() reads the whole file and
 * picks the decoder by extension; PNG data goes to the platform's decoder, while icon files are
 * taken apart here. For an icon, the directory is read and sorted best first, then its entries are
 * tried in turn, as PNG or as a bitmap, until one decodes. Failures travel as ImageError, which is
 * what lets the loop in decode_ico_bytes() move on to the next picture.
 */
#include "tray_app/logo_decoder.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "platform/image_decoder.h"

namespace pelorin {
namespace {

// Bounds width and height before the picture is allocated, so a damaged header cannot ask for more
// than 1024 x 1024 pixels.
constexpr int MAX_DIB_SIDE = 1024;

// Reads up to 4 bytes, lowest first: 34 12 (hex) gives 0x1234. The cast to unsigned char keeps a
// byte such as 0x89 from being sign-extended.
std::uint32_t read_le(std::string_view bytes, std::size_t offset, int size) {
  if (offset + static_cast<std::size_t>(size) > bytes.size()) {
    throw ImageError("icon data is truncated");
  }
  std::uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[offset + static_cast<std::size_t>(i)]);
  }
  return value;
}

struct IconEntry {
  int width;
  int height;
  int bit_count;
  std::size_t size;
  std::size_t offset;
};

std::vector<IconEntry> read_icon_directory(std::string_view bytes, int preferred_side) {
  if (read_le(bytes, 0, 2) != 0 || (read_le(bytes, 2, 2) != 1 && read_le(bytes, 2, 2) != 2)) {
    throw ImageError("not an icon file");
  }
  const std::uint32_t count = read_le(bytes, 4, 2);
  if (count == 0) {
    throw ImageError("icon file holds no picture");
  }
  std::vector<IconEntry> entries;
  for (std::uint32_t i = 0; i < count; ++i) {
    // A 6-byte header, then 16 bytes per entry: the third entry starts at 38.
    const std::size_t at = 6 + 16 * static_cast<std::size_t>(i);
    IconEntry e{};
    e.width = static_cast<int>(read_le(bytes, at, 1));
    e.height = static_cast<int>(read_le(bytes, at + 1, 1));
    // One byte cannot hold 256, so a stored 0 stands for it.
    e.width = e.width == 0 ? 256 : e.width;
    e.height = e.height == 0 ? 256 : e.height;
    e.bit_count = static_cast<int>(read_le(bytes, at + 6, 2));
    e.size = read_le(bytes, at + 8, 4);
    e.offset = read_le(bytes, at + 12, 4);
    // Testing the offset first keeps the subtraction from wrapping. In a file of 100 bytes, offset
    // 90 with size 20 is out, as only 10 bytes remain.
    if (e.offset > bytes.size() || e.size > bytes.size() - e.offset) {
      continue;  // an entry pointing outside the file is skipped
    }
    entries.push_back(e);
  }
  // With a preferred side of 32, sides 16, 32 and 256 are ordered 32, 256, 16. With 0 nothing
  // fits, since a stored 0 was read as 256, and the order is 256, 32, 16. Equal entries keep the
  // file's order.
  std::stable_sort(entries.begin(), entries.end(),
                   [preferred_side](const IconEntry& a, const IconEntry& b) {
                     const bool a_fits = a.width == preferred_side && a.height == preferred_side;
                     const bool b_fits = b.width == preferred_side && b.height == preferred_side;
                     if (a_fits != b_fits) {
                       return a_fits;
                     }
                     const long area_a = static_cast<long>(a.width) * a.height;
                     const long area_b = static_cast<long>(b.width) * b.height;
                     return area_a != area_b ? area_a > area_b : a.bit_count > b.bit_count;
                   });
  return entries;
}

bool is_png(std::string_view data) {
  return data.size() >= 8 && data.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8);
}

std::size_t row_stride(int width, int bits) {
  // Rows are padded to whole 4-byte units: 33 pixels of 1 bit give (33 + 31) / 32 = 2 units, so 8
  // bytes.
  return ((static_cast<std::size_t>(width) * static_cast<std::size_t>(bits) + 31) / 32) * 4;
}

RgbaImage decode_dib(std::string_view dib) {
  const std::uint32_t header_size = read_le(dib, 0, 4);
  if (header_size < 40 || header_size > dib.size()) {
    throw ImageError("unsupported icon bitmap header");
  }
  const auto width = static_cast<std::int32_t>(read_le(dib, 4, 4));
  const auto double_height = static_cast<std::int32_t>(read_le(dib, 8, 4));
  const int bits = static_cast<int>(read_le(dib, 14, 2));
  const std::uint32_t compression = read_le(dib, 16, 4);
  std::uint32_t colours_used = read_le(dib, 32, 4);
  // The stored height counts the colour rows and the mask rows together, so 64 means a picture 32
  // pixels high. Negative heights fail the check below.
  const int height = double_height / 2;
  if (width <= 0 || height <= 0 || width > MAX_DIB_SIDE || height > MAX_DIB_SIDE) {
    throw ImageError("icon bitmap has an unusable size");
  }
  if (compression != 0 || (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32)) {
    throw ImageError("unsupported icon bitmap format");
  }
  std::size_t at = header_size;
  std::vector<Rgba> palette;
  if (bits <= 8) {
    const std::uint32_t max_colours = 1u << bits;
    // Zero means a full palette, 16 colours at 4 bits; a count too large for the depth is cut to
    // the same.
    if (colours_used == 0 || colours_used > max_colours) {
      colours_used = max_colours;
    }
    for (std::uint32_t i = 0; i < colours_used; ++i) {
      const std::uint32_t bgr = read_le(dib, at + std::size_t{4} * i, 4);
      palette.push_back({static_cast<std::uint8_t>(bgr >> 16), static_cast<std::uint8_t>(bgr >> 8),
                         static_cast<std::uint8_t>(bgr), 255});
    }
    at += 4 * static_cast<std::size_t>(colours_used);
  }
  const std::size_t xor_stride = row_stride(width, bits);
  const std::size_t and_stride = row_stride(width, 1);
  const std::size_t xor_at = at;
  const std::size_t and_at = xor_at + xor_stride * static_cast<std::size_t>(height);
  // A picture whose data ends before the mask does is still accepted; only missing colour rows are
  // an error.
  const bool has_mask = and_at + and_stride * static_cast<std::size_t>(height) <= dib.size();
  if (xor_at + xor_stride * static_cast<std::size_t>(height) > dib.size()) {
    throw ImageError("icon bitmap is truncated");
  }
  RgbaImage image(width, height);
  bool any_alpha = false;
  for (int y = 0; y < height; ++y) {
    // Rows are stored bottom up: y = 0 of 32 reads stored row 31.
    const std::size_t row = xor_at + xor_stride * static_cast<std::size_t>(height - 1 - y);
    for (int x = 0; x < width; ++x) {
      Rgba px;
      const auto ux = static_cast<std::size_t>(x);
      if (bits == 32 || bits == 24) {
        const std::size_t p = row + ux * static_cast<std::size_t>(bits / 8);
        px = {static_cast<std::uint8_t>(dib[p + 2]), static_cast<std::uint8_t>(dib[p + 1]),
              static_cast<std::uint8_t>(dib[p]),
              bits == 32 ? static_cast<std::uint8_t>(dib[p + 3]) : std::uint8_t{255}};
        any_alpha = any_alpha || (bits == 32 && px.a != 0);
      } else {
        const std::size_t bit = ux * static_cast<std::size_t>(bits);
        const auto byte = static_cast<unsigned char>(dib[row + bit / 8]);
        // The leftmost pixel sits in the highest bits: at 4 bits, x = 0 shifts by 4 and x = 1 by
        // 0.
        const unsigned index =
            (byte >> (8 - bits - static_cast<int>(bit % 8))) & ((1u << bits) - 1);
        if (index >= palette.size()) {
          throw ImageError("icon bitmap uses a colour outside its palette");
        }
        px = palette[index];
      }
      image.set(x, y, px);
    }
  }
  // A 32-bit picture with any non-zero alpha keeps its own alpha. Otherwise transparency comes
  // from the mask, where a set bit means transparent.
  if (has_mask && (bits != 32 || !any_alpha)) {
    for (int y = 0; y < height; ++y) {
      const std::size_t row = and_at + and_stride * static_cast<std::size_t>(height - 1 - y);
      for (int x = 0; x < width; ++x) {
        const auto byte = static_cast<unsigned char>(dib[row + static_cast<std::size_t>(x) / 8]);
        Rgba px = image.at(x, y);
        px.a = ((byte >> (7 - x % 8)) & 1) ? 0 : 255;
        image.set(x, y, px);
      }
    }
  }
  return image;
}

std::string lower_extension(const std::filesystem::path& path) {
  return to_lower_ascii(path.extension().string());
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
    platform::DecodedImage decoded = platform::decode_image(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
        platform::PixelFormat::RGBA);
    RgbaImage image;
    image.width = decoded.width;
    image.height = decoded.height;
    image.pixels = std::move(decoded.pixels);
    return image;
  } catch (const platform::ImageDecodeError& e) {
    throw ImageError(e.what());
  }
}

RgbaImage decode_ico_bytes(std::string_view bytes, int preferred_side) {
  // Thrown as it stands when the directory gave no entry to try; otherwise the last failure
  // replaces it.
  std::string last_failure = "icon file holds no usable picture";
  for (const IconEntry& entry : read_icon_directory(bytes, preferred_side)) {
    const std::string_view data = bytes.substr(entry.offset, entry.size);
    try {
      return is_png(data) ? decode_image_bytes(data) : decode_dib(data);
    } catch (const ImageError& e) {
      last_failure = e.what();
    }
  }
  throw ImageError(last_failure);
}

RgbaImage load_logo_file(const std::filesystem::path& path, int preferred_side) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw ImageError("cannot open " + path.string());
  }
  std::ostringstream content;
  // An empty file leaves an empty string, which both decoders refuse with ImageError.
  content << in.rdbuf();
  const std::string bytes = content.str();
  if (lower_extension(path) == ".ico") {
    return decode_ico_bytes(bytes, preferred_side);
  }
  return decode_image_bytes(bytes);
}

}  // namespace pelorin
