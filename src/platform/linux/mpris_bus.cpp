/*
 * Finds MPRIS media players on the D-Bus session bus, picks the current one, reads its state and
 * sends it commands. Callers open a connection with open_session_bus and pass the raw pointer to
 * the other functions, which keep nothing between calls. choose_current_player builds on
 * list_players and playback_status, while read_player walks one GetAll reply and hands the nested
 * track data to read_metadata. A failed bus call is thrown as MediaSessionError. The reply readers
 * share one cursor inside the message, so a value has to be read or skipped before its container
 * can be left.
 */
#include "platform/linux/mpris_bus.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/text.h"
#include "platform/media_session.h"

namespace pelorin::platform::mpris {
namespace {

// Two seconds. The limit holds per call, so asking several silent players in a row adds up: three
// of them can take six seconds.
constexpr std::uint64_t METHOD_TIMEOUT_USEC = 2'000'000;
constexpr const char* OBJECT_PATH = "/org/mpris/MediaPlayer2";
constexpr const char* PLAYER_INTERFACE = "org.mpris.MediaPlayer2.Player";
// Divisor from the microseconds players report to seconds: a length of 215000000 becomes 215.0.
constexpr double MICROSECONDS = 1e6;

// Owns an sd_bus_error and an sd_bus_message reply for one call.
struct CallResult {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  CallResult() = default;
  // A copy would free the same error and drop the same message reference a second time.
  CallResult(const CallResult&) = delete;
  CallResult& operator=(const CallResult&) = delete;
  ~CallResult() {
    // Both calls accept the initial values, so this also works when the bus call failed before
    // filling in either member.
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
  }
};

// Expects rc to be a negative errno, as sd-bus returns it. The D-Bus error is preferred because it
// carries the remote side's own name and message; without one, the text comes from strerror on the
// negated rc.
[[noreturn]] void fail(const std::string& what, int rc, const sd_bus_error* error) {
  std::string text = what + ": ";
  if (error != nullptr && sd_bus_error_is_set(error)) {
    text += error->name;
    if (error->message != nullptr) {
      text += std::string(" (") + error->message + ")";
    }
  } else {
    text += std::strerror(-rc);
  }
  throw MediaSessionError(text);
}

// For steps that must succeed if the cursor is to stay in place. Zero and positive results pass,
// as sd-bus uses them for success or the end of a container.
void check_parse(int rc, const std::string& player) {
  if (rc < 0) {
    fail("malformed answer from " + player, rc, nullptr);
  }
}

// Lower is better. "Stopped", an empty status and unknown words all share rank 2.
int status_rank(std::string_view status) {
  if (status == "Playing") {
    return 0;
  }
  if (status == "Paused") {
    return 1;
  }
  return 2;
}

// Reads a variant holding a number of any integer or floating type.
std::optional<double> read_number(sd_bus_message* m, const char* contents) {
  // Only a signature of exactly one character counts as a number type: "x" gives 'x', while "as"
  // and an empty signature give '\0' and reach the default branch.
  const char type = contents[0] != '\0' && contents[1] == '\0' ? contents[0] : '\0';
  double value = 0.0;
  int rc = 0;
  // sd-bus checks the requested type against the variant and writes through a pointer of that
  // exact width, so each type needs its own variable before the conversion to double.
  switch (type) {
    case 'x': {
      int64_t v = 0;
      rc = sd_bus_message_read(m, "v", "x", &v);
      value = static_cast<double>(v);
      break;
    }
    case 't': {
      uint64_t v = 0;
      rc = sd_bus_message_read(m, "v", "t", &v);
      value = static_cast<double>(v);
      break;
    }
    case 'i': {
      int32_t v = 0;
      rc = sd_bus_message_read(m, "v", "i", &v);
      value = v;
      break;
    }
    case 'u': {
      uint32_t v = 0;
      rc = sd_bus_message_read(m, "v", "u", &v);
      value = v;
      break;
    }
    case 'd': {
      rc = sd_bus_message_read(m, "v", "d", &value);
      break;
    }
    default:
      // The value is consumed even though it is unusable; otherwise the caller could not leave the
      // dictionary entry around it.
      sd_bus_message_skip(m, "v");
      return std::nullopt;
  }
  if (rc < 0) {
    return std::nullopt;
  }
  return value;
}

// Appends as much of the piece as fits in max_bytes, never part of a UTF-8 sequence; false
// once the text is full.
bool append_cut(std::string& text, std::string_view piece, std::size_t max_bytes) {
  // The min keeps the unsigned subtraction from wrapping when the text is already longer than
  // max_bytes; room is then 0.
  const std::size_t room = max_bytes - std::min(max_bytes, text.size());
  if (piece.size() <= room) {
    text += piece;
    return true;
  }
  std::size_t cut = room;
  // piece[cut] is the first byte left out. With 4095 of 4096 bytes used and a two-byte character
  // next, room is 1 and piece[1] is a continuation byte, so cut drops to 0 and the character is
  // left out whole.
  while (cut > 0 && (static_cast<unsigned char>(piece[cut]) & 0xC0) == 0x80) {
    --cut;  // a continuation byte: the sequence starts further back
  }
  text += piece.substr(0, cut);
  return false;
}

// The string as sd-bus holds it, without scanning beyond what can be kept.
std::string_view bounded(const char* text, std::size_t max_bytes) {
  // The one extra byte lets append_cut see that the string is too long, so it cuts at a character
  // boundary and returns false.
  return {text, strnlen(text, max_bytes + 1)};
}

// Reads a variant holding a string, or a list of strings joined by ", ", cut to max_bytes;
// other types are skipped.
std::optional<std::string> read_text(sd_bus_message* m, const char* contents,
                                     std::size_t max_bytes = MAX_TEXT_BYTES) {
  if (std::strcmp(contents, "s") == 0) {
    const char* text = nullptr;
    // The pointer refers to memory inside the message, hence the copy into a string of its own.
    if (sd_bus_message_read(m, "v", "s", &text) < 0 || text == nullptr) {
      return std::nullopt;
    }
    std::string out;
    append_cut(out, bounded(text, max_bytes), max_bytes);
    return out;
  }
  if (std::strcmp(contents, "as") == 0) {
    if (sd_bus_message_enter_container(m, 'v', "as") < 0) {
      return std::nullopt;
    }
    std::string joined;
    if (sd_bus_message_enter_container(m, 'a', "s") > 0) {
      const char* item = nullptr;
      bool room = true;
      // Reading goes on after the text is full, because sd-bus refuses to leave an array that
      // still has unread items.
      while (sd_bus_message_read(m, "s", &item) > 0) {
        // The separator depends on text already gathered, so empty names at the start of the list
        // leave no leading ", ".
        if (room && !joined.empty()) {
          room = append_cut(joined, ", ", max_bytes);
        }
        if (room) {
          room = append_cut(joined, bounded(item, max_bytes), max_bytes);
        }
      }
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    return joined;
  }
  sd_bus_message_skip(m, "v");
  return std::nullopt;
}

bool is_data_url(std::string_view url) {
  return starts_with_ci(url, "data:");
}

// An art URL: a data: URL may be as long as the image it holds, any other is a short text.
std::optional<std::string> read_art_url(sd_bus_message* m, const char* contents) {
  if (std::strcmp(contents, "s") != 0) {
    return read_text(m, contents);
  }
  const char* text = nullptr;
  if (sd_bus_message_read(m, "v", "s", &text) < 0 || text == nullptr) {
    return std::nullopt;
  }
  // The prefix has to be checked before the limit is known, and for that a few bytes are enough.
  const std::size_t max_bytes = is_data_url(bounded(text, 5)) ? MAX_DATA_URL_BYTES : MAX_TEXT_BYTES;
  std::string out;
  append_cut(out, bounded(text, max_bytes), max_bytes);
  return out;
}

// Expects the cursor on the Metadata variant and leaves it just behind. Keys that are absent, or
// whose value has an unsuitable type, leave their field in state unset.
void read_metadata(sd_bus_message* m, PlayerState& state, const std::string& player) {
  check_parse(sd_bus_message_enter_container(m, 'v', "a{sv}"), player);
  check_parse(sd_bus_message_enter_container(m, 'a', "{sv}"), player);
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    check_parse(sd_bus_message_read(m, "s", &key), player);
    char type = 0;
    const char* contents = nullptr;
    // Peeking gives the signature inside the variant without moving the cursor, so the readers can
    // choose how to read it.
    check_parse(sd_bus_message_peek_type(m, &type, &contents), player);
    const std::string_view k(key);
    if (k == "xesam:title") {
      state.title = read_text(m, contents);
    } else if (k == "xesam:artist") {
      state.artist = read_text(m, contents);
    } else if (k == "mpris:artUrl") {
      state.art_url = read_art_url(m, contents);
    } else if (k == "mpris:length") {
      if (auto us = read_number(m, contents)) {
        state.length_seconds = *us / MICROSECONDS;
      }
    } else {
      check_parse(sd_bus_message_skip(m, "v"), player);
    }
    check_parse(sd_bus_message_exit_container(m), player);
  }
  // Containers are left in the reverse order of entering: first the array, then the variant.
  check_parse(sd_bus_message_exit_container(m), player);
  check_parse(sd_bus_message_exit_container(m), player);
}

}  // namespace

// Flushing first sends messages still queued on the connection before it is closed and the
// reference dropped.
void BusCloser::operator()(sd_bus* bus) const {
  sd_bus_flush_close_unref(bus);
}

BusPtr open_session_bus() {
  sd_bus* bus = nullptr;
  const int rc = sd_bus_open_user(&bus);
  if (rc < 0) {
    throw MediaSessionError(std::string("cannot open the D-Bus session bus: ") +
                            std::strerror(-rc));
  }
  sd_bus_set_method_call_timeout(bus, METHOD_TIMEOUT_USEC);
  return BusPtr(bus);
}

std::vector<std::string> list_players(sd_bus* bus) {
  CallResult call;
  const int rc =
      sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "ListNames", &call.error, &call.reply, "");
  if (rc < 0) {
    fail("cannot list D-Bus names", rc, &call.error);
  }
  char** names = nullptr;
  // Allocates the array and each string in it; both are released by hand below, including the
  // names that are filtered out.
  if (sd_bus_message_read_strv(call.reply, &names) < 0 || names == nullptr) {
    throw MediaSessionError("malformed answer to ListNames");
  }
  std::vector<std::string> players;
  const std::string_view prefix(PLAYER_PREFIX);
  for (char** name = names; *name != nullptr; ++name) {
    if (std::string_view(*name).starts_with(prefix)) {
      players.emplace_back(*name);
    }
    std::free(*name);
  }
  std::free(names);
  // choose_current_player relies on this order to settle ties by name.
  std::sort(players.begin(), players.end());
  return players;
}

std::string playback_status(sd_bus* bus, const std::string& player) {
  CallResult call;
  char* status = nullptr;
  // On success the string is allocated for the caller, so it is copied and freed here.
  const int rc = sd_bus_get_property_string(bus, player.c_str(), OBJECT_PATH, PLAYER_INTERFACE,
                                            "PlaybackStatus", &call.error, &status);
  if (rc < 0) {
    fail("cannot read the status of " + player, rc, &call.error);
  }
  std::string result(status != nullptr ? status : "");
  std::free(status);
  return result;
}

// Costs one status call per player. A failure of list_players is not caught, so callers can tell a
// broken connection from an absent player.
std::optional<std::string> choose_current_player(sd_bus* bus,
                                                 const std::optional<std::string>& previous) {
  std::optional<std::string> best;
  int best_rank = 0;
  for (const auto& player : list_players(bus)) {
    int rank = 0;
    try {
      rank = status_rank(playback_status(bus, player));
    } catch (const MediaSessionError&) {
      continue;  // gone or hung: not a candidate
    }
    // Suppose A, B and C are all paused and B was the previous choice: A is taken first, B
    // replaces it on the equal rank, and C does not replace B. A playing C would win by rank 0
    // against 1. An absent previous equals no name, so the first of equals then stays.
    const bool better = !best || rank < best_rank || (rank == best_rank && player == previous);
    if (better) {
      best = player;
      best_rank = rank;
    }
  }
  return best;
}

PlayerState read_player(sd_bus* bus, const std::string& player) {
  CallResult call;
  const int rc =
      sd_bus_call_method(bus, player.c_str(), OBJECT_PATH, "org.freedesktop.DBus.Properties",
                         "GetAll", &call.error, &call.reply, "s", PLAYER_INTERFACE);
  if (rc < 0) {
    fail("cannot read the properties of " + player, rc, &call.error);
  }
  // Starts with all fields empty and fills in what the reply holds. The values are copied, so the
  // state outlives the message that call releases on return.
  PlayerState state;
  sd_bus_message* m = call.reply;
  check_parse(sd_bus_message_enter_container(m, 'a', "{sv}"), player);
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* name = nullptr;
    check_parse(sd_bus_message_read(m, "s", &name), player);
    char type = 0;
    const char* contents = nullptr;
    check_parse(sd_bus_message_peek_type(m, &type, &contents), player);
    const std::string_view n(name);
    if (n == "PlaybackStatus") {
      // A status that is not a string becomes empty instead of failing the whole read.
      state.playback_status = read_text(m, contents).value_or("");
    } else if (n == "Position") {
      if (auto us = read_number(m, contents)) {
        state.position_seconds = *us / MICROSECONDS;
      }
    } else if (n == "Metadata" && std::strcmp(contents, "a{sv}") == 0) {
      read_metadata(m, state, player);
    } else {
      check_parse(sd_bus_message_skip(m, "v"), player);
    }
    check_parse(sd_bus_message_exit_container(m), player);
  }
  return state;
}

// Waits for the player's answer, so an error reported by the player or a time-out reaches the
// caller with the method's name in the text.
void call_player(sd_bus* bus, const std::string& player, const char* method) {
  CallResult call;
  const int rc = sd_bus_call_method(bus, player.c_str(), OBJECT_PATH, PLAYER_INTERFACE, method,
                                    &call.error, &call.reply, "");
  if (rc < 0) {
    fail(std::string(method) + " on " + player + " failed", rc, &call.error);
  }
}

}  // namespace pelorin::platform::mpris
