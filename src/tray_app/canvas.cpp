/*
 * Draws shapes and text by blending single pixels into an RgbaImage. A shape is a yes/no test of a
 * point; coverage samples it to get the covered fraction of a pixel, and fill_with_outline
 * compares an outer with an inner shape to share the pixel between fill and outline. Shapes and
 * text both end in blend_pixel, which ignores positions outside the image, so drawing may run over
 * the edge.
 */
#include "tray_app/canvas.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "tray_app/bitmap_font.h"

namespace pelorin {
namespace {

constexpr int SAMPLES_PER_AXIS = 4;

// A shape as a test of a point in continuous coordinates (pixel i spans [i, i+1)).
using Shape = std::function<bool(double x, double y)>;

struct Rect {
  double left;
  double top;
  double right;
  double bottom;
};

// The box's last pixel belongs to the shape, hence the + 1: x0 = 0 and x1 = 9 span 0 to 10, ten
// pixels.
Rect outer_rect(Box box) {
  return {static_cast<double>(box.x0), static_cast<double>(box.y0), static_cast<double>(box.x1 + 1),
          static_cast<double>(box.y1 + 1)};
}

// An inset of half the size or more leaves no area; both shape tests then answer false for every
// point, so the outline takes the whole shape.
Rect inset(Rect r, double by) {
  return {r.left + by, r.top + by, r.right - by, r.bottom - by};
}

Shape rounded_rect_shape(Rect r, double radius) {
  return [r, radius](double x, double y) {
    if (x < r.left || x >= r.right || y < r.top || y >= r.bottom) {
      return false;
    }
    // Capping the radius at half the shorter side keeps the bounds of the two clamps below in
    // order.
    const double rad =
        std::max(0.0, std::min(radius, std::min(r.right - r.left, r.bottom - r.top) / 2));
    // Measures the distance to the rectangle shrunk by the radius, so only corners are cut. In a
    // 10 x 10 square with radius 4, (0.5, 0.5) is clamped to (4, 4); the squared distance 24.5
    // exceeds 16, so the point is outside.
    const double cx = std::clamp(x, r.left + rad, r.right - rad);
    const double cy = std::clamp(y, r.top + rad, r.bottom - rad);
    const double dx = x - cx;
    const double dy = y - cy;
    return dx * dx + dy * dy <= rad * rad;
  };
}

Shape ellipse_shape(Rect r) {
  return [r](double x, double y) {
    const double rx = (r.right - r.left) / 2;
    const double ry = (r.bottom - r.top) / 2;
    if (rx <= 0 || ry <= 0) {
      return false;
    }
    const double dx = (x - (r.left + rx)) / rx;
    const double dy = (y - (r.top + ry)) / ry;
    return dx * dx + dy * dy <= 1.0;
  };
}

double coverage(const Shape& shape, int px, int py) {
  int inside = 0;
  for (int sy = 0; sy < SAMPLES_PER_AXIS; ++sy) {
    for (int sx = 0; sx < SAMPLES_PER_AXIS; ++sx) {
      // Samples sit at 0.125, 0.375, 0.625 and 0.875 of the pixel on each axis, so coverage moves
      // in steps of 1/16.
      const double x = px + (sx + 0.5) / SAMPLES_PER_AXIS;
      const double y = py + (sy + 0.5) / SAMPLES_PER_AXIS;
      if (shape(x, y)) {
        ++inside;
      }
    }
  }
  return static_cast<double>(inside) / (SAMPLES_PER_AXIS * SAMPLES_PER_AXIS);
}

void fill_with_outline(RgbaImage& image, Box box, const Shape& outer, const Shape& inner, Rgba fill,
                       Rgba outline) {
  const int x0 = std::max(0, box.x0);
  const int y0 = std::max(0, box.y0);
  const int x1 = std::min(image.width - 1, box.x1);
  const int y1 = std::min(image.height - 1, box.y1);
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      const double all = coverage(outer, x, y);
      if (all <= 0) {
        continue;
      }
      const double core = coverage(inner, x, y);
      blend_pixel(image, x, y, fill, core);
      blend_pixel(image, x, y, outline, all - core);
    }
  }
}

}  // namespace

void blend_pixel(RgbaImage& image, int x, int y, Rgba colour, double cover) {
  if (x < 0 || y < 0 || x >= image.width || y >= image.height || cover <= 0) {
    return;
  }
  const double src_a = colour.a / 255.0 * std::min(1.0, cover);
  const Rgba dst = image.at(x, y);
  const double dst_a = dst.a / 255.0;
  const double out_a = src_a + dst_a * (1 - src_a);
  if (out_a <= 0) {
    image.set(x, y, {0, 0, 0, 0});
    return;
  }
  auto mix = [&](std::uint8_t s, std::uint8_t d) {
    // Stored colours are not premultiplied, so the weighted sum is divided by the resulting alpha.
    // Opaque white at coverage 0.5 over opaque black gives 127.5, stored as 128.
    const double v = (s * src_a + d * dst_a * (1 - src_a)) / out_a;
    return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
  };
  image.set(x, y,
            {mix(colour.r, dst.r), mix(colour.g, dst.g), mix(colour.b, dst.b),
             static_cast<std::uint8_t>(std::lround(out_a * 255))});
}

void draw_rounded_rectangle(RgbaImage& image, Box box, int radius, Rgba fill, Rgba outline,
                            int outline_width) {
  const Rect r = outer_rect(box);
  const double w = std::max(0, outline_width);
  // While the radius exceeds the outline width, reducing it by that width keeps both corner arcs
  // on one centre.
  fill_with_outline(image, box, rounded_rect_shape(r, radius),
                    rounded_rect_shape(inset(r, w), std::max(0.0, radius - w)), fill, outline);
}

void draw_ellipse(RgbaImage& image, Box box, Rgba fill, Rgba outline, int outline_width) {
  const Rect r = outer_rect(box);
  const double w = std::max(0, outline_width);
  fill_with_outline(image, box, ellipse_shape(r), ellipse_shape(inset(r, w)), fill, outline);
}

void draw_text(RgbaImage& image, int x, int y, std::string_view text, Rgba colour, int scale) {
  scale = std::max(1, scale);
  int pen = x;
  for (char c : text) {
    if (const auto glyph = glyph_for(c)) {
      for (int row = 0; row < GLYPH_HEIGHT; ++row) {
        for (int col = 0; col < GLYPH_WIDTH; ++col) {
          if (((*glyph)[row] >> (GLYPH_WIDTH - 1 - col)) & 1) {
            for (int dy = 0; dy < scale; ++dy) {
              for (int dx = 0; dx < scale; ++dx) {
                blend_pixel(image, pen + col * scale + dx, y + row * scale + dy, colour, 1.0);
              }
            }
          }
        }
      }
    }
    // Runs for characters without a glyph too, which leaves their gap. At scale 2 the pen moves 12
    // pixels, the last 2 of them blank.
    pen += (GLYPH_WIDTH + 1) * scale;
  }
}

}  // namespace pelorin
