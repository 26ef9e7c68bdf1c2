#pragma once

#include <memory>
#include <string>

#include "platform/media_session.h"

namespace pelorin::platform::mpris {

// The album art named by an mpris:artUrl: file:// read from disk, data: decoded, http(s)://
// fetched where an HTTP client is built in. Absent for an empty URL.
std::shared_ptr<Thumbnail> thumbnail_for_url(const std::string& url);

}  // namespace pelorin::platform::mpris
