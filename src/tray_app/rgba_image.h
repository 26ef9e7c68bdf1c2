#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace pelorin {

// A picture that cannot be decoded, converted or resized.
class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Rgba {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 255;

  bool operator==(const Rgba&) const = default;
};

// 8-bit RGBA pixels, rows top to bottom, four bytes per pixel.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;

  RgbaImage() = default;
  RgbaImage(int w, int h, Rgba fill = {0, 0, 0, 0});

  Rgba at(int x, int y) const;
  void set(int x, int y, Rgba colour);
  bool operator==(const RgbaImage&) const = default;
};

}  // namespace pelorin
