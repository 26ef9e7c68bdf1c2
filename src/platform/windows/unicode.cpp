/*
 * Decomposes text to Unicode form KD through Windows' UTF-16 call, after dropping invalid UTF-8.
 */
#include "platform/unicode.h"

#include <windows.h>

#include "common/utf8.h"
#include "platform/wide_text.h"

namespace pelorin::platform {

std::string nfkd(std::string_view utf8_text) {
  const std::string valid = utf8::drop_invalid(utf8_text);
  if (valid.empty()) {
    return {};
  }
  const std::wstring wide = windows::widen(valid);
  const int size = static_cast<int>(wide.size());
  int estimate = NormalizeString(NormalizationKD, wide.data(), size, nullptr, 0);
  // The estimate can be too small; the call says so and gives a better one.
  for (int attempt = 0; attempt < 4 && estimate > 0; ++attempt) {
    std::wstring out(static_cast<std::size_t>(estimate), L'\0');
    const int written = NormalizeString(NormalizationKD, wide.data(), size, out.data(), estimate);
    if (written > 0) {
      out.resize(static_cast<std::size_t>(written));
      return windows::narrow(out);
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      break;
    }
    // A too small buffer gives the new estimate as a negative number: -12 means try 12.
    estimate = -written;
  }
  // When normalization fails or four attempts are not enough, the caller gets the valid text
  // undecomposed.
  return valid;
}

}  // namespace pelorin::platform
