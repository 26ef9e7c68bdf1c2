#pragma once

#include <string>

namespace pelorin {

// Fixed-point text of the value with the given decimals, correctly rounded, always with "." as
// the decimal point whatever the process locale is (the board, config.json and the log all
// read "6.7", never "6,7"). Non-finite values give "inf", "-inf" or "nan".
std::string format_fixed(double value, int decimals);

}  // namespace pelorin
