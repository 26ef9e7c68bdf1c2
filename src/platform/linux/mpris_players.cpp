// The MPRIS players on the session bus and their playback status, for reports.
#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include "platform/linux/mpris_bus.h"
#include "platform/media_players.h"
#include "platform/media_session.h"

namespace pelorin::platform {
namespace {

// Each player may take the bus's method time-out; after this many seconds in all the rest are
// listed without being asked, so one report never waits on a row of hung players.
constexpr double ASK_BUDGET_SECONDS = 3.0;

}  // namespace

std::vector<MediaPlayerStatus> list_media_players() {
  const auto bus = mpris::open_session_bus();
  const auto start = std::chrono::steady_clock::now();
  std::vector<MediaPlayerStatus> players;
  for (const auto& name : mpris::list_players(bus.get())) {
    MediaPlayerStatus player{name, "", true};
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    if (spent.count() > ASK_BUDGET_SECONDS) {
      player.status = "not asked (earlier players took too long)";
      player.answered = false;
    } else {
      try {
        player.status = mpris::playback_status(bus.get(), name);
      } catch (const std::exception& exc) {
        player.status = exc.what();
        player.answered = false;
      }
    }
    players.push_back(std::move(player));
  }
  return players;
}

}  // namespace pelorin::platform
