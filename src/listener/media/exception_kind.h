#pragma once

#include <exception>
#include <string>

namespace pelorin {

// The readable name of an exception's type for messages ("CoverDecodeError", "runtime_error"):
// demangled, without namespaces.
std::string exception_kind(const std::exception& exc);

}  // namespace pelorin
