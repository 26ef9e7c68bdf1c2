/*
 * Draws a board snapshot as plain text for a terminal. render_live_view writes a header, lets
 * draw_screen choose a layout by the screen's id, and ends with the link's counters. A layout
 * takes the latest host line of a kind, strips its prefix with body_of and splits the rest into
 * fields that it picks by position. Nothing is kept between calls, so the text depends only on the
 * snapshot and the port path.
 */
#include "live_view.h"

#include <algorithm>
#include <array>
#include <sstream>

namespace pelorin::board {
namespace {

// Empty when no line of this kind has come, when the line has no colon, or when nothing follows
// it; the callers treat these alike. Only the first colon splits, so "X:10:30" gives "10:30".
std::string body_of(const BoardSnapshot& snapshot, HostLineKind kind) {
  auto it = snapshot.latest.find(kind);
  if (it == snapshot.latest.end()) {
    return {};
  }
  const auto colon = it->second.find(':');
  return colon == std::string::npos ? std::string() : it->second.substr(colon + 1);
}

// A field that the line lacks becomes "?", so a short line still draws. A field that is there but
// empty stays empty.
std::string field(const std::vector<std::string_view>& fields, std::size_t index) {
  return index < fields.size() ? std::string(fields[index]) : "?";
}

// The labels decide how many fields are shown, and extra fields are left out. With the labels CPU,
// GPU, RAM and the unit "%", the body "12,-1" gives "12%", "n/a" and "?%".
void labelled(std::ostringstream& out, const std::string& body, char separator,
              const std::vector<std::string>& labels, const std::string& unit = "") {
  if (body.empty()) {
    out << "  (waiting for the host)\n";
    return;
  }
  const auto fields = split_fields(body, separator);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const std::string value = field(fields, i);
    out << "  " << labels[i] << ": " << (value == "-1" ? "n/a" : value + unit) << '\n';
  }
}

// Characters, not bytes: process names may be UTF-8.
std::size_t char_count(std::string_view text) {
  // In UTF-8 the bytes after a character's first have the form 10xxxxxx, which the mask turns into
  // 0x80. They are not counted, so a two-byte letter counts as one.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a character's first byte moves the count, so the cut never falls inside a character.
    // For "héllo" and a count of 2 it stops at the first "l", after three bytes.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == count) {
      return std::string(text.substr(0, i));
    }
  }
  return std::string(text);
}

struct Column {
  std::string_view title;
  std::size_t width;  // 0 for the last column, which is not padded
  bool cut;           // texts are cut to the width; numbers only push the next column along
};

// The order must match the cells that draw_screen builds for screen 5, because table_line pairs
// them by index.
constexpr std::array<Column, 7> PROCESS_COLUMNS = {{{"#", 2, false},
                                                    {"name", 23, true},
                                                    {"pid", 9, false},
                                                    {"status", 11, true},
                                                    {"cpu", 6, false},
                                                    {"time", 9, false},
                                                    {"ram", 0, false}}};

// One line of the process table; the gap between cells stays whatever a cell holds.
std::string table_line(const std::vector<std::string>& cells) {
  std::string line = "  ";
  for (std::size_t i = 0; i < PROCESS_COLUMNS.size() && i < cells.size(); ++i) {
    const Column& column = PROCESS_COLUMNS[i];
    std::string cell =
        column.cut && column.width > 0 ? first_chars(cells[i], column.width) : cells[i];
    if (i + 1 < PROCESS_COLUMNS.size()) {
      // The width is unsigned, so min keeps the subtraction from wrapping when a cell is too long:
      // 12 digits in a column of 9 give 9 - 9 = 0 spaces of padding.
      cell.append(column.width - std::min(column.width, char_count(cell)), ' ');
      cell += "  ";
    }
    line += cell;
  }
  return line;
}

void draw_screen(std::ostringstream& out, const BoardSnapshot& s) {
  switch (s.screen_id) {
    case 2: {
      const auto media = body_of(s, HostLineKind::media);
      const auto fields = split_fields(media, '|');
      // "0" in the first field means that nothing plays. Below, "1" reads as playing and anything
      // else as paused.
      if (media.empty() || field(fields, 0) == "0") {
        out << "  Nothing playing\n";
      } else {
        out << "  " << (field(fields, 0) == "1" ? "Playing" : "Paused") << ": " << field(fields, 3)
            << " - " << field(fields, 4) << '\n';
        // Once a position line has come, it takes the place of field 1 of the media line, which
        // serves until then.
        const auto position = body_of(s, HostLineKind::media_position);
        out << "  Position " << (position.empty() ? field(fields, 1) : position) << " s of "
            << field(fields, 2) << " s\n";
      }
      out << "  Volume " << body_of(s, HostLineKind::vol_sync) << "%"
          << (body_of(s, HostLineKind::mute_sync) == "1" ? " (muted)" : "") << '\n';
      break;
    }
    case 3:
      labelled(out, body_of(s, HostLineKind::stat), ',', {"CPU", "GPU", "RAM", "Network"}, "%");
      break;
    case 4:
      labelled(out, body_of(s, HostLineKind::temp), ',', {"CPU", "GPU", "Motherboard", "Drive"},
               " C");
      break;
    case 5: {
      // The same line as on screen 3, but with three labels, so its network field is not shown
      // here.
      labelled(out, body_of(s, HostLineKind::stat), ',', {"CPU", "GPU", "RAM"}, "%");
      std::vector<std::string> titles;
      titles.reserve(PROCESS_COLUMNS.size());
      for (const Column& column : PROCESS_COLUMNS) {
        titles.emplace_back(column.title);
      }
      out << table_line(titles) << '\n';
      // The rows are replaced only when a batch's last line arrives, so a batch still on its way
      // does not show half drawn.
      for (const auto& row : s.process_rows) {
        const auto f = split_fields(row, '|');
        out << table_line({field(f, 0), field(f, 1), field(f, 2), field(f, 3), field(f, 4) + "%",
                           field(f, 5), field(f, 6)})
            << '\n';
      }
      break;
    }
    case 6:
      labelled(out, body_of(s, HostLineKind::sysinfo), '|',
               {"Host", "OS", "Platform", "Board", "CPU", "GPU", "RAM", "Disk"});
      break;
    case 7:
    case 11: {
      const auto time = body_of(s, HostLineKind::time);
      const auto f = split_fields(time, ',');
      if (time.empty()) {
        out << "  (waiting for the host)\n";
      } else {
        // Pads to two digits: "2025,3,7,9,5,0" is drawn as "2025-03-07  09:05:00".
        auto two = [](const std::string& v) { return v.size() < 2 ? "0" + v : v; };
        out << "  " << field(f, 0) << "-" << two(field(f, 1)) << "-" << two(field(f, 2)) << "  "
            << two(field(f, 3)) << ":" << two(field(f, 4)) << ":" << two(field(f, 5)) << '\n';
      }
      break;
    }
    case 8: {
      const auto weather = body_of(s, HostLineKind::weather);
      const auto f = split_fields(weather, '|');
      if (weather.empty()) {
        out << "  (no forecast from the host yet)\n";
      } else {
        // Fields 0 to 7 describe the present weather, 8 and 9 belong to today, and 10 to 13 and 14
        // to 17 are two more groups of four.
        out << "  " << field(f, 0) << ": " << field(f, 1) << " C (feels " << field(f, 2) << " C), "
            << field(f, 3) << '\n'
            << "  Humidity " << field(f, 4) << ", wind " << field(f, 5) << ", rain " << field(f, 6)
            << ", " << field(f, 7) << '\n'
            << "  Today " << field(f, 8) << "/" << field(f, 9) << "  " << field(f, 10) << " "
            << field(f, 11) << " " << field(f, 12) << "/" << field(f, 13) << "  " << field(f, 14)
            << " " << field(f, 15) << " " << field(f, 16) << "/" << field(f, 17) << '\n';
      }
      break;
    }
    default:
      out << "  (this screen shows no host data)\n";
  }
}

}  // namespace

std::string render_live_view(const BoardSnapshot& snapshot, const std::string& port_path) {
  std::ostringstream out;
  const Screen& screen = screen_by_id(snapshot.screen_id);
  out << "Virtual board on " << port_path << "  -  "
      << (snapshot.host_connected ? "host connected" : "waiting for the host") << '\n';
  out << "Screen " << screen.id << ": " << screen.name << "\n\n";
  draw_screen(out, snapshot);
  out << "\nsessions " << snapshot.sessions << "  lines " << snapshot.lines << "  heartbeats "
      << snapshot.heartbeats << "  violations " << snapshot.violations << '\n';
  return out.str();
}

}  // namespace pelorin::board
