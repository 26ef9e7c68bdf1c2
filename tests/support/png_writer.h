/*
 * Builds whole PNG files in memory from a caller's pixels. write_png and write_bilevel_png hand
 * write_png_rows a callback that packs one row; it walks the passes, puts a filter byte before
 * each row and gathers everything in one raw buffer. That buffer is wrapped as a zlib stream of
 * stored blocks and then framed as chunks, each with its length and CRC. No state is kept between
 * calls.
 */
#pragma once

// PNG files written for tests: stored (uncompressed) deflate, plain or Adam7 interlaced, so that
// a test controls every byte without an encoder.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace pelorin::test {

inline std::uint32_t png_crc32(const std::uint8_t* data, std::size_t size) {
  // Starts at all ones and is inverted at the end, as the CRC of PNG chunks requires; empty input
  // gives 0.
  std::uint32_t crc = ~0u;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) {
      // 0u - (crc & 1u) is all ones for an odd crc and 0 for an even one, so the polynomial is
      // applied without a branch.
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
  }
  return ~crc;
}

inline void png_put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) {
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
}

inline void png_chunk(std::vector<std::uint8_t>& out, const char* type,
                      const std::vector<std::uint8_t>& data) {
  png_put32(out, static_cast<std::uint32_t>(data.size()));
  // An index, not a pointer, because the inserts may reallocate. It lies after the length field,
  // since the CRC covers type and data but not the length.
  const std::size_t at = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  png_put32(out, png_crc32(&out[at], out.size() - at));
}

inline std::vector<std::uint8_t> zlib_stored(const std::vector<std::uint8_t>& raw) {
  std::vector<std::uint8_t> out = {0x78, 0x01};
  std::size_t at = 0;
  // do-while, so that empty input still yields one final block. The length field has 16 bits, so
  // 70000 bytes become a block of 65535 with flag 0 and one of 4465 with flag 1.
  do {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    out.push_back(at + n == raw.size() ? 1 : 0);
    out.insert(out.end(), {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                           static_cast<std::uint8_t>(~n), static_cast<std::uint8_t>(~n >> 8)});
    out.insert(out.end(), raw.begin() + static_cast<long>(at),
               raw.begin() + static_cast<long>(at + n));
    at += n;
  } while (at < raw.size());
  // Adler-32 of the uncompressed bytes, written big-endian, unlike the block lengths above.
  std::uint32_t a = 1, b = 0;
  for (const std::uint8_t v : raw) {
    a = (a + v) % 65521;
    b = (b + a) % 65521;
  }
  png_put32(out, (b << 16) | a);
  return out;
}

// The image's rows, pass by pass; append(row, x0, dx, y) adds one row's pixel bytes.
inline std::vector<std::uint8_t> write_png_rows(
    int width, int height, bool interlaced, std::uint8_t bit_depth, std::uint8_t colour_type,
    const std::function<void(std::vector<std::uint8_t>&, int x0, int dx, int y)>& append) {
  struct Pass {
    int x0, y0, dx, dy;
  };
  const std::vector<Pass> passes =
      interlaced ? std::vector<Pass>{{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                     {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}
                 : std::vector<Pass>{{0, 0, 1, 1}};
  std::vector<std::uint8_t> raw;
  for (const Pass& p : passes) {
    // Without the width test a pass with no columns would still emit filter bytes: an image 3 wide
    // has nothing in the pass that starts at x 4.
    if (p.x0 >= width || p.y0 >= height) {
      continue;  // an empty pass has no rows at all
    }
    for (int y = p.y0; y < height; y += p.dy) {
      raw.push_back(0);  // filter: none
      append(raw, p.x0, p.dx, y);
    }
  }
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<std::uint8_t> header;
  png_put32(header, static_cast<std::uint32_t>(width));
  png_put32(header, static_cast<std::uint32_t>(height));
  header.insert(header.end(),
                {bit_depth, colour_type, 0, 0, static_cast<std::uint8_t>(interlaced ? 1 : 0)});
  png_chunk(png, "IHDR", header);
  png_chunk(png, "IDAT", zlib_stored(raw));
  png_chunk(png, "IEND", {});
  return png;
}

// 8-bit RGB pixels as a PNG.
inline std::vector<std::uint8_t> write_png(const std::vector<std::uint8_t>& rgb, int width,
                                           int height, bool interlaced) {
  return write_png_rows(width, height, interlaced, 8, 2,
                        [&](std::vector<std::uint8_t>& raw, int x0, int dx, int y) {
                          for (int x = x0; x < width; x += dx) {
                            // Widened before multiplying, so that a large image does not overflow
                            // int. With width 4, pixel (2, 1) starts at (4 + 2) * 3 = 18.
                            const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 3;
                            raw.insert(raw.end(), &rgb[at], &rgb[at] + 3);
                          }
                        });
}

// A black and white PNG at one bit per pixel: white where white(x, y). Small as a file (an
// eighth of a byte per pixel) yet 3 bytes per pixel once decoded to RGB.
inline std::vector<std::uint8_t> write_bilevel_png(int width, int height, bool interlaced,
                                                   const std::function<bool(int, int)>& white) {
  return write_png_rows(width, height, interlaced, 1, 0,
                        [&](std::vector<std::uint8_t>& raw, int x0, int dx, int y) {
                          int bits = 0;
                          std::uint8_t byte = 0;
                          for (int x = x0; x < width; x += dx) {
                            byte = static_cast<std::uint8_t>(byte << 1 | (white(x, y) ? 1 : 0));
                            if (++bits == 8) {
                              raw.push_back(byte);
                              bits = 0;
                              byte = 0;
                            }
                          }
                          if (bits > 0) {
                            // A pass row ends on a byte boundary with its pixels in the high bits:
                            // ten white pixels give 0xFF, then 0b11 shifted by 6, which is 0xC0.
                            raw.push_back(static_cast<std::uint8_t>(byte << (8 - bits)));
                          }
                        });
}

}  // namespace pelorin::test
