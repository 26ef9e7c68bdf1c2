#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelorin {

// Form encoding of one query value: a blank becomes "+", ASCII letters, digits and _ . - ~ stay,
// every other byte of the UTF-8 text becomes %XX.
std::string form_encode(std::string_view value);

// key=value pairs joined by "&", keys and values form-encoded.
std::string form_query(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace pelorin
