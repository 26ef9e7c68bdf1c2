#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "update_checker/update_checker.h"

// The manifest reader never throws: every body gives a record or nothing.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  static_cast<void>(pelorin::read_manifest(body, "0.1.1", std::string("0.1.1")));
  static_cast<void>(pelorin::read_manifest(body, "", std::nullopt));
  static_cast<void>(pelorin::_version_tuple(body.substr(0, 256)));
  return 0;
}
