/*
 * Holds the fixed table of screens with the streams each one needs, and translates streams into
 * the names, commands and line kinds of the host protocol. The two lookups search the same table:
 * find_screen() takes free text and reports a miss as empty, while screen_by_id() expects a known
 * id and throws.
 */
#include "board_screens.h"

#include <stdexcept>

#include "common/text.h"

namespace pelorin::board {

const std::vector<Screen>& all_screens() {
  // Built once on first use and kept until the program ends, so references into it stay valid.
  static const std::vector<Screen> SCREENS = {
      {1, "Splash Screen", "splash", {}},
      {2, "Multimedia Controls", "media", {Stream::media}},
      {3, "Resources Monitor", "resources", {Stream::stats}},
      {4, "Temperatures", "temps", {Stream::temps}},
      {5, "Process List", "process", {Stream::process, Stream::stats}},
      {6, "System Info", "sysinfo", {Stream::sysinfo}},
      {7, "Calendar & Clock", "clock", {Stream::time}},
      {8, "Weather", "weather", {Stream::weather}},
      {9, "Contact & About", "contact", {}},
      {10, "Settings", "settings", {}},
      {11, "Screensaver", "screensaver", {}},
  };
  return SCREENS;
}

std::optional<Screen> find_screen(std::string_view text) {
  for (const auto& screen : all_screens()) {
    // The id is compared as text, so "5" matches but "05" does not.
    if (equals_ci(text, screen.key) || equals_ci(text, screen.name) ||
        text == std::to_string(screen.id)) {
      return screen;
    }
  }
  return std::nullopt;
}

const Screen& screen_by_id(int id) {
  for (const auto& screen : all_screens()) {
    if (screen.id == id) {
      return screen;
    }
  }
  throw std::out_of_range("no screen " + std::to_string(id));
}

std::string_view stream_name(Stream stream) {
  switch (stream) {
    case Stream::stats:
      return "STAT";
    case Stream::temps:
      return "TEMPS";
    case Stream::time:
      return "TIME";
    case Stream::process:
      return "PROC";
    case Stream::sysinfo:
      return "SYSINFO";
    case Stream::media:
      return "MEDIA";
    case Stream::weather:
      return "WEATHER";
  }
  // Reached only by a value outside the enumeration, as the switch covers every stream.
  return "?";
}

std::string stream_command(Stream stream, bool on) {
  return "CMD:" + std::string(stream_name(stream)) + "_STREAM:" + (on ? "ON" : "OFF");
}

bool carries(Stream stream, HostLineKind kind) {
  switch (stream) {
    case Stream::stats:
      return kind == HostLineKind::stat;
    case Stream::temps:
      return kind == HostLineKind::temp;
    case Stream::time:
      return kind == HostLineKind::time;
    case Stream::process:
      // Only the line that begins a process list counts, so a list sent as several lines is
      // counted once.
      return kind == HostLineKind::proc_begin;
    case Stream::sysinfo:
      return kind == HostLineKind::sysinfo;
    case Stream::media:
      // Media is the one stream carried by two kinds of line, and either one counts.
      return kind == HostLineKind::media || kind == HostLineKind::media_position;
    case Stream::weather:
      return kind == HostLineKind::weather;
  }
  return false;
}

}  // namespace pelorin::board
