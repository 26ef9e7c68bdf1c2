#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace pelorin {

// A small built-in 5 x 7 font: digits, upper-case letters, blank and a few signs. Each row
// is five bits, the leftmost column in bit 4.
inline constexpr int GLYPH_WIDTH = 5;
inline constexpr int GLYPH_HEIGHT = 7;

using Glyph = std::array<unsigned char, GLYPH_HEIGHT>;

// The glyph of a character; lower-case letters use the upper-case shapes; absent for others.
std::optional<Glyph> glyph_for(char c);

}  // namespace pelorin
