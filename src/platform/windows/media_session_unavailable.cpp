// Now-playing on Windows comes from the system media transport controls, a Windows Runtime
// API reached through C++/WinRT. The MinGW-w64 toolchain has no C++/WinRT projection, so this
// build reports the facility missing instead of pretending; the interface stays the seam for a
// build that has it.
#include "platform/media_session.h"

namespace pelorin::platform {
namespace {

constexpr const char* UNAVAILABLE_REASON =
    "the media transport controls need C++/WinRT, which this MinGW build does not include";

}  // namespace

std::unique_ptr<MediaSessionManager> request_media_session_manager() {
  throw MediaSessionError(UNAVAILABLE_REASON);
}

std::optional<std::string> media_sessions_unsupported_reason() {
  return std::string(UNAVAILABLE_REASON);
}

std::string media_sessions_requirements() {
  return "Now-playing needs the Windows media transport controls (Windows 10 or later) and a "
         "build with C++/WinRT.";
}

}  // namespace pelorin::platform
