#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

namespace pelorin {

// Text that is not a JSON document we accept; what() says why in one readable line.
class JsonTextError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses UTF-8 JSON text. Refuses a byte-order mark, invalid UTF-8, numbers beyond the range of
// a double and nesting deeper than 200 levels.
nlohmann::json parse_json_text(std::string_view text);

// The deepest nesting of arrays and objects in a JSON text, counted without parsing it (brackets
// inside strings do not count). Linear in the text.
std::size_t json_nesting_depth(std::string_view text);

// A parser's message made one short readable line, without the library's tag.
std::string readable_json_error(const std::exception& exc);

}  // namespace pelorin
