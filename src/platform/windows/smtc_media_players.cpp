// The players that publish a media session to Windows, for the daemon's report.
#include <exception>
#include <thread>

#include "platform/media_players.h"
#include "platform/windows/smtc_media_session_manager.h"

namespace pelorin::platform {

std::vector<MediaPlayerStatus> list_media_players() {
  std::vector<MediaPlayerStatus> players;
  std::exception_ptr failure;
  // A thread of its own, in the Runtime's multithreaded apartment, whatever the caller's is.
  std::thread worker([&] {
    try {
      windows::SmtcMediaSessionManager manager;
      players = manager.players();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  worker.join();
  if (failure) {
    std::rethrow_exception(failure);
  }
  return players;
}

}  // namespace pelorin::platform
