#pragma once

#include <exception>
#include <string>

namespace pelorin {

// Messages name a failure as "{kind}: {exc}": the type's readable name, then what() says.

// The readable name of an exception's type for messages ("CoverDecodeError", "runtime_error"):
// demangled, without namespaces.
std::string exception_kind(const std::exception& exc);
// "{kind}: {what}", for a failure that is reported with its type.
std::string exception_text(const std::exception& exc);
// The same for the exception being handled, inside a catch block: "unknown failure" when it is
// not a std::exception, and when there is none.
std::string current_exception_text();

}  // namespace pelorin
