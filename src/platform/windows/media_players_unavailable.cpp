// Listing the system media sessions needs C++/WinRT, which MinGW lacks.
#include "platform/media_players.h"
#include "platform/media_session.h"

namespace pelorin::platform {

std::vector<MediaPlayerStatus> list_media_players() {
  throw MediaSessionError("not available on this system");
}

}  // namespace pelorin::platform
