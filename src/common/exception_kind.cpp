/*
 * Turns exceptions into short text for messages: the class name without its namespaces, then
 * what().
 */
#include "common/exception_kind.h"

#include <cstdlib>
#include <memory>
#include <typeinfo>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define PELORIN_HAVE_CXXABI 1
#endif

namespace pelorin {

std::string exception_kind(const std::exception& exc) {
  // typeid looks through the reference at the real object, so a derived exception is named by its
  // own class.
  std::string name = typeid(exc).name();
#ifdef PELORIN_HAVE_CXXABI
  int status = 0;
  // The demangler returns malloc memory, which is why free is the deleter.
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), &std::free);
  if (status == 0 && demangled) {
    name = demangled.get();
  }
#endif
  // "std::out_of_range" has its last "::" at 3, so the name starts at 5.
  const auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

std::string exception_text(const std::exception& exc) {
  return exception_kind(exc) + ": " + exc.what();
}

std::string current_exception_text() {
  const std::exception_ptr current = std::current_exception();
  // Outside a handler there is no current exception, and rethrowing a null pointer is undefined.
  if (!current) {
    return "unknown failure";
  }
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& exc) {
    return exception_text(exc);
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace pelorin
