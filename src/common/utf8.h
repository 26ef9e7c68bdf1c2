#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin::utf8 {

// Decodes UTF-8; bytes that do not form a valid sequence (including overlong forms and
// surrogates) are dropped.
std::u32string decode(std::string_view bytes);
std::string encode(std::u32string_view code_points);
void append(std::string& out, char32_t code_point);

// Drops invalid bytes and returns valid UTF-8.
std::string drop_invalid(std::string_view bytes);

// Number of code points in valid UTF-8 text (invalid bytes count as one each).
std::size_t length(std::string_view text);

// The first max_code_points code points of the text; never splits a multi-byte sequence.
std::string truncate(std::string_view text, std::size_t max_code_points);

}  // namespace pelorin::utf8
