// The live view's process table: every column starts where its heading does, with a blank
// before it, whatever the length or script of the process name.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "live_view.h"

namespace pelorin::board {
namespace {

// Code points, the terminal's columns for the texts used here.
std::size_t columns(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    // Continuation bytes have the form 10xxxxxx and are skipped, so the two bytes C3 A9 count as
    // one.
    n += (c & 0xC0) != 0x80 ? 1 : 0;
  }
  return n;
}

bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte tells the length: C3 shifted right by 5 is 6, so two bytes. A continuation
    // byte in this place gives 0 and makes the text invalid.
    const std::size_t length = c < 0x80           ? 1
                               : (c >> 5) == 0x6  ? 2
                               : (c >> 4) == 0xE  ? 3
                               : (c >> 3) == 0x1E ? 4
                                                  : 0;
    // Also catches a character cut off at the end of the text, which is what shortening a name by
    // bytes would leave behind.
    if (length == 0 || i + length > text.size()) {
      return false;
    }
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        return false;
      }
    }
    i += length;
  }
  return true;
}

// The text of a line from a display column on.
std::string from_column(const std::string& line, std::size_t column) {
  // Counts the characters that began before position i. The result starts at a lead byte, so no
  // character is split; a column past the end gives an empty text.
  std::size_t seen = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) {
      if (seen == column) {
        return line.substr(i);
      }
      ++seen;
    }
  }
  return {};
}

// Cuts off what from_column() returns, so the byte length comes out right for characters of
// several bytes.
std::string first_columns(const std::string& text, std::size_t n) {
  const std::string rest = from_column(text, n);
  return columns(text) <= n ? text : text.substr(0, text.size() - rest.size());
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

struct NameCase {
  const char* label;
  std::string index;
  std::string name;
};

class ProcessColumnsTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(ProcessColumnsTest, EveryColumnKeepsItsPlace) {
  const NameCase& c = GetParam();
  BoardSnapshot snapshot;
  snapshot.screen_id = 5;
  // The values are wide on purpose: a pid of nine digits and hours of three digits show whether a
  // full cell pushes the next one out of place.
  snapshot.process_rows = {c.index + "|" + c.name +
                           "|123456789|disk-sleep|12.5|101:02:03|1.2G|2.0G"};
  const std::vector<std::string> lines = lines_of(render_live_view(snapshot, "/dev/pts/9"));

  std::string heading;
  std::string row;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    // The row is the line after the heading. Both words are needed, as one of the test names
    // contains "name"; a process name with "pid" as well would be taken for the heading.
    if (lines[i].find("name") != std::string::npos && lines[i].find("pid") != std::string::npos) {
      heading = lines[i];
      row = lines[i + 1];
    }
  }
  ASSERT_FALSE(heading.empty()) << render_live_view(snapshot, "/dev/pts/9");
  EXPECT_TRUE(valid_utf8(row)) << row;

  // Each value starts under its heading, after a blank.
  const std::vector<std::pair<std::string, std::string>> cells = {{"pid", "123456789"},
                                                                  {"status", "disk-sleep"},
                                                                  {"cpu", "12.5%"},
                                                                  {"time", "101:02:03"},
                                                                  {"ram", "1.2G"}};
  for (const auto& [title, value] : cells) {
    // Turns the byte position in the heading into a display column. Byte positions can't be
    // carried over to the row, where an accented name takes more bytes than columns.
    const std::size_t at = columns(heading.substr(0, heading.find(title)));
    EXPECT_EQ(from_column(row, at).rfind(value, 0), 0u) << title << " in\n"
                                                        << heading << '\n'
                                                        << row;
    // Without this blank two full cells would run together and still start in the right columns.
    EXPECT_EQ(from_column(row, at - 1).substr(0, 1), " ") << title << " in\n" << row;
  }
  // The index and the name show as far as their columns go.
  EXPECT_EQ(row.rfind("  " + c.index + " ", 0), 0u) << row;
  const std::size_t name_at = columns(heading.substr(0, heading.find("name")));
  const std::size_t pid_at = columns(heading.substr(0, heading.find("pid")));
  // Takes the cell between the two headings; the next line strips its padding. What is left must
  // be the beginning of the real name, so a shortened name may not end in dots or another mark.
  std::string name_shown = first_columns(from_column(row, name_at), pid_at - name_at);
  name_shown.erase(name_shown.find_last_not_of(' ') + 1);
  EXPECT_EQ(c.name.rfind(name_shown, 0), 0u) << row;
  // A name shows in full or with at least 23 columns: the 37 characters of the longest ASCII name
  // may be cut, the 23 of kworker/u60:1-events_un may not. An empty cell passes the prefix check
  // above but fails here.
  EXPECT_GE(columns(name_shown), std::min<std::size_t>(columns(c.name), 23)) << row;
}

// The accented names are split into several literals because a hex escape takes in every hex digit
// that follows: the c of "cran" would otherwise become part of \x89. LongUtf8 has 26 characters in
// 52 bytes, so cutting by bytes instead of columns would show too few of them or split one.
INSTANTIATE_TEST_SUITE_P(
    Names, ProcessColumnsTest,
    ::testing::Values(NameCase{"Short", "0", "bash"},
                      NameCase{"FullWidth", "1", "kworker/u60:1-events_un"},
                      NameCase{"LongerThanTheColumn", "2", "a_process_name_longer_than_the_column"},
                      NameCase{"TwoDigitIndex", "14", "kworker/u60:1-events_un"},
                      NameCase{"Accented", "3",
                               "\xC3\x89"
                               "cran-contr\xC3\xB4le"},
                      NameCase{"LongUtf8", "4",
                               "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
                               "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
                               "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
                               "\xC3\xA9\xC3\xA9"}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

}  // namespace
}  // namespace pelorin::board
