#pragma once

#include <string_view>

namespace pelorin {

// The text without ASCII white space (space, \t, \n, \v, \f, \r) at either end.
inline std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view SPACE = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(SPACE);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(SPACE) - first + 1);
}

}  // namespace pelorin
