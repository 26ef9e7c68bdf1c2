/*
 * Gives the NFKD form of UTF-8 text through utf8proc, so that a single "fi" ligature becomes the
 * two letters "fi".
 */
#include "platform/unicode.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

#include "common/utf8.h"

namespace pelorin::platform {

std::string nfkd(std::string_view utf8_text) {
  std::string valid = utf8::drop_invalid(utf8_text);
  if (valid.empty()) {
    return {};
  }
  utf8proc_uint8_t* out = nullptr;
  const auto options =
      static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT | UTF8PROC_STABLE);
  const utf8proc_ssize_t len =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                   static_cast<utf8proc_ssize_t>(valid.size()), &out, options);
  // A negative length is an error code; the text then comes back undecomposed, with only its
  // invalid bytes dropped.
  if (len < 0) {
    return valid;
  }
  // utf8proc allocates the result with malloc and leaves it to the caller to free.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
  return std::string(reinterpret_cast<const char*>(owned.get()), static_cast<std::size_t>(len));
}

}  // namespace pelorin::platform
