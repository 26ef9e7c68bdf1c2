#pragma once

#include <string_view>

#include "tray_app/rgba_image.h"

namespace pelorin {

// A box given by its top left and bottom right pixels, both inside the shape.
struct Box {
  int x0 = 0;
  int y0 = 0;
  int x1 = 0;
  int y1 = 0;
};

// Anti-aliased shapes with a fill and an outline of the given width drawn inside the box,
// blended over the image.
void draw_rounded_rectangle(RgbaImage& image, Box box, int radius, Rgba fill, Rgba outline,
                            int outline_width);
void draw_ellipse(RgbaImage& image, Box box, Rgba fill, Rgba outline, int outline_width);

// Text in the built-in bitmap font, each font pixel drawn as a scale x scale square, with the
// top left corner of the first glyph at (x, y). Characters the font lacks leave a gap.
void draw_text(RgbaImage& image, int x, int y, std::string_view text, Rgba colour, int scale);

// Porter-Duff "over" of one colour with the given coverage (0 to 1) onto a pixel.
void blend_pixel(RgbaImage& image, int x, int y, Rgba colour, double coverage);

}  // namespace pelorin
