/*
 * Tests the board's check of what the host sends, in two layers. check_host_line() judges a line
 * by itself and gives its kind or a violation. HostStreamChecker is then fed each result together
 * with the raw line, in order, and judges what only the sequence shows: process batches and
 * album-art transfers that are incomplete, out of order or interrupted. finish() tells whether the
 * stream stopped inside one of them. The last test covers the table that maps screens to data
 * streams.
 */
#include "host_line_grammar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_screens.h"

namespace pelorin::board {
namespace {

// Has 22 fields, which weather_with() counts from 0: field 4 is 64%, fields 10 and 14 are the day
// names, field 20 is --mm. Adding or moving a field shifts the indexes used in the list of bad
// lines.
const std::string WEATHER_GOOD =
    "WEATHER:Krakow|-0.4|-3.5|Partly cloudy|64%|12.6km/h|0.0mm|1013hPa|3|-2|Tue|Rain|5|-|Wed|"
    "Fair|-|-|1.2|0.4mm|--mm|3.1mm";

// Replaces one field of the good line, so that a rejection can only come from that field. The 8
// skips "WEATHER:". An index above 21 changes nothing, and the test then fails because the line is
// accepted.
std::string weather_with(std::size_t index, const std::string& value) {
  auto fields = split_fields(std::string_view(WEATHER_GOOD).substr(8), '|');
  std::string line = "WEATHER:";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    line += (i ? "|" : "") + (i == index ? value : std::string(fields[i]));
  }
  return line;
}

struct GoodCase {
  std::string line;
  HostLineKind kind;
};

TEST(HostLineGrammar, AcceptsEveryLineOfTheProtocol) {
  // Several lines sit on the edge of a rule: -1 is allowed as a temperature, February 29 exists in
  // 2024, the hours of a process time may have more than two digits, and host and process names
  // may contain letters outside ASCII.
  const std::vector<GoodCase> cases = {
      {"HOST:HELLO", HostLineKind::hello},
      {"REQ:VER", HostLineKind::request_version},
      {"HEARTBEAT", HostLineKind::heartbeat},
      {"VOL_SYNC:0", HostLineKind::vol_sync},
      {"VOL_SYNC:100", HostLineKind::vol_sync},
      {"MUTE_SYNC:1", HostLineKind::mute_sync},
      {"STAT:12,0,48,3,1", HostLineKind::stat},
      {"TEMP:-1,-1,-1,-1", HostLineKind::temp},
      {"TEMP:54,61,38,33", HostLineKind::temp},
      {"TIME:2026,2,28,9,5,0", HostLineKind::time},
      {"TIME:2024,2,29,23,59,59", HostLineKind::time},
      {"SYSINFO:desk|Linux 6.1.0|Linux-6.1.0-x86_64-with-glibc2.36|ASUS PRIME B450M|AMD Ryzen 5 "
       "3600|Unknown GPU|16.0G|120.5G/468.0G",
       HostLineKind::sysinfo},
      {"SYSINFO:ż|||Unknown Motherboard|Unknown CPU|Unknown GPU|Unknown|Unknown",
       HostLineKind::sysinfo},
      {WEATHER_GOOD, HostLineKind::weather},
      {"PROCBEGIN:0", HostLineKind::proc_begin},
      {"PROCROW:0|firefox-esr|4242|sleeping|12.5|01:02:03|512M|1.5G", HostLineKind::proc_row},
      {"PROCROW:13|Idle|0|running|100.0|123:00:59|0.00M|5.50M", HostLineKind::proc_row},
      {"PROCROW:2|łódź-helper|7|unknown|0.0|00:00:00|12.3M|100M", HostLineKind::proc_row},
      {"PROCEND", HostLineKind::proc_end},
      {"MEDIA:0|0|0||", HostLineKind::media},
      {"MEDIA:1|12|215|Song / Title|Artist", HostLineKind::media},
      {"MEDIA:2|0|0|Live stream|", HostLineKind::media},
      {"MPOS:13", HostLineKind::media_position},
      {"MEDIACOVER:BEGIN:20652", HostLineKind::cover_begin},
      {"MEDIACOVER:D:AAAA+/==", HostLineKind::cover_data},
      {"MEDIACOVER:END", HostLineKind::cover_end},
      {"GOTO:5", HostLineKind::device_command},
      {"DEMO:ON", HostLineKind::device_command},
      {"DEMO:INTERVAL:5000", HostLineKind::device_command},
      {"SET:BRIGHTNESS:80", HostLineKind::device_command},
      {"SET:BG_COLOR:#00FF7A", HostLineKind::device_command},
      {"SET:LED_COLOR:#000000", HostLineKind::device_command},
      {"SET:SAVE_LOGS:0", HostLineKind::device_command},
      {"SET:ROTATE_180:1", HostLineKind::device_command},
      {"TCAL:START", HostLineKind::device_command},
  };
  for (const auto& c : cases) {
    const auto check = check_host_line(c.line);
    EXPECT_TRUE(check.ok()) << c.line << ": " << check.violation;
    EXPECT_EQ(check.kind, c.kind) << c.line;
  }
}

TEST(HostLineGrammar, FlagsLinesThatBreakTheGrammar) {
  // Many entries go just past a limit or write a valid value in another form. Volume 101 is too
  // high, while 050 and +5 are in range but have a leading zero or a sign. February 30 fails
  // though each number is in range. A media position of 300 lies past the length of 215. Media
  // texts must be ASCII, so the two-byte letter in the title fails, although process names may
  // have such letters. Album-art data of 257 characters fails, while the framing test sends 256.
  const std::vector<std::string> bad = {
      "",
      "HOST:HELLO\r",
      "host:hello",
      "HEARTBEAT ",
      "VOL_SYNC:101",
      "VOL_SYNC:050",
      "VOL_SYNC:+5",
      "MUTE_SYNC:2",
      "STAT:12,0,48,3",
      "STAT:12,0,48,3,0",
      "STAT:12,0,148,3,1",
      "STAT:12.5,0,48,3,1",
      "TEMP:-2,40,40,40",
      "TEMP:40,40,40",
      "TEMP:-0,40,40,40",
      "TIME:2026,02,28,9,5,0",
      "TIME:2026,2,30,9,5,0",
      "TIME:2026,13,1,9,5,0",
      "TIME:2026,1,1,24,0,0",
      "TIME:26,1,1,1,0,0",
      "SYSINFO:a|b|c|d|e|f|g",
      "SYSINFO:a|b|c|d|e|f|16.0G|120.5G/468.0G|extra",
      "SYSINFO:a|b\tc|c|d|e|f|16.0G|Unknown",
      "SYSINFO:" + std::string(49, 'x') + "|b|c|d|e|f|16.0G|Unknown",
      "SYSINFO:a|b|c|d|e|f|16 GB|Unknown",
      "SYSINFO:a|b|c|d|e|f|16.0G|120G",
      "PROCBEGIN:-1",
      "PROCROW:0|a|1|s|12.5|01:02:03|512M",
      "PROCROW:0|" + std::string(24, 'n') + "|1|s|1.0|00:00:01|1M|1M",
      "PROCROW:0|a|1234567890|s|1.0|00:00:01|1M|1M",
      "PROCROW:0|a|1|sleeping-long|1.0|00:00:01|1M|1M",
      "PROCROW:0|a|1|s|1|00:00:01|1M|1M",
      "PROCROW:0|a|1|s|100.1|00:00:01|1M|1M",
      "PROCROW:0|a|1|s|1.0|0:00:01|1M|1M",
      "PROCROW:0|a|1|s|1.0|00:61:01|1M|1M",
      "PROCROW:0|a|1|s|1.0|00:00:01|1.5|1M",
      "PROCROW:0|a|1|s|1.0|00:00:01|1.55G|1M",
      "MEDIA:0|0|0|x|",
      "MEDIA:1|300|215|Song|Artist",
      "MEDIA:3|0|0|Song|Artist",
      "MEDIA:1|1|2|" + std::string(41, 't') + "|Artist",
      "MEDIA:1|1|2|Zo\xc3\xab|Artist",
      "MEDIA:1|1|2|Song|Artist|extra",
      "MPOS:-1",
      "MEDIACOVER:BEGIN:0",
      "MEDIACOVER:D:",
      "MEDIACOVER:D:" + std::string(257, 'A'),
      "MEDIACOVER:D:AB#C",
      "GOTO:12",
      "SET:BG_COLOR:#00ff7a",
      "SET:LED_COLOR:00FF7A",
      "SET:SAVE_LOGS:2",
      "DEMO:INTERVAL:0",
      "PROCROW:0|\xff\xfe|1|s|1.0|00:00:01|1M|1M",
      weather_with(0, std::string(21, 'K')),
      weather_with(1, "-0.45"),
      weather_with(3, ""),
      weather_with(4, "64"),
      weather_with(5, "12.6 km/h"),
      weather_with(7, "1013.0hPa"),
      weather_with(8, "3.0"),
      weather_with(10, "Tuesday"),
      weather_with(12, "--"),
      weather_with(14, "Tomorrow"),
      weather_with(20, "-mm"),
      "WEATHER:Krakow|1.0",
      "CMD:PLAY",
  };
  for (const auto& line : bad) {
    // Only the rejection is checked, not its reason. A new bad line should therefore break a
    // single rule, or a second fault could hide that the rule meant no longer works.
    EXPECT_FALSE(check_host_line(line).ok()) << "accepted: " << line;
  }
}

// expected_errors runs parallel to lines, one entry for each. cut_off says whether finish() must
// report a batch or transfer still open after the last line.
struct FramingCase {
  const char* name;
  std::vector<std::string> lines;
  std::vector<std::string> expected_errors;  // empty strings for fine lines
  bool cut_off = false;
};

TEST(HostStreamFraming, ChecksBatchesAndTransfers) {
  // Rows and chunks are valid on their own, so every error below comes from their order or number.
  const std::string row0 = "PROCROW:0|a|1|s|1.0|00:00:01|1M|1M";
  const std::string row1 = "PROCROW:1|b|2|s|0.5|00:00:02|2M|2M";
  const std::string chunk(256, 'A');
  // Rows out of order are flagged but still counted: row 1 comes where 0 is due, then 0 where 1 is
  // due, and PROCEND finds 2 of 2. Album art is counted in characters: 256 + 4 matches the
  // announced 260 but not 261. Only the last chunk may be shorter than 256, so a second chunk of 4
  // is an error even though 4 + 4 gives the announced 8.
  const std::vector<FramingCase> cases = {
      {"complete batch", {"PROCBEGIN:2", row0, row1, "PROCEND"}, {"", "", "", ""}},
      {"empty batch", {"PROCBEGIN:0", "PROCEND"}, {"", ""}},
      {"too few rows", {"PROCBEGIN:2", row0, "PROCEND"}, {"", "", "batch ended after 1 of 2 rows"}},
      {"too many rows",
       {"PROCBEGIN:1", row0, row1},
       {"", "", "more rows than PROCBEGIN announced"}},
      {"rows out of order",
       {"PROCBEGIN:2", row1, row0, "PROCEND"},
       {"", "row index out of order", "row index out of order", ""}},
      {"interrupted batch",
       {"PROCBEGIN:2", row0, "HEARTBEAT"},
       {"", "", "process batch interrupted by another line"}},
      {"row outside",
       {row0, "PROCEND"},
       {"process line outside a batch", "process line outside a batch"}},
      {"cover",
       {"MEDIACOVER:BEGIN:260", "MEDIACOVER:D:" + chunk, "MEDIACOVER:D:AAAA", "MEDIACOVER:END"},
       {"", "", "", ""}},
      {"cover short",
       {"MEDIACOVER:BEGIN:261", "MEDIACOVER:D:" + chunk, "MEDIACOVER:D:AAAA", "MEDIACOVER:END"},
       {"", "", "", "album art of 260 characters, announced 261"}},
      {"chunk after short chunk",
       {"MEDIACOVER:BEGIN:8", "MEDIACOVER:D:AAAA", "MEDIACOVER:D:AAAA", "MEDIACOVER:END"},
       {"", "", "album-art chunk after a short one", ""}},
      {"cover outside", {"MEDIACOVER:END"}, {"album-art line outside a transfer"}},
      {"batch cut off by a hang-up", {"PROCBEGIN:2", row0}, {"", ""}, true},
  };
  for (const auto& c : cases) {
    // A new checker for each case, so that a batch left open by one can't affect the next.
    HostStreamChecker checker;
    ASSERT_EQ(c.lines.size(), c.expected_errors.size()) << c.name;
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      const auto error = checker.feed(check_host_line(c.lines[i]), c.lines[i]);
      EXPECT_EQ(error.value_or(""), c.expected_errors[i]) << c.name << ", line " << i;
    }
    // After too many rows or an interrupting line the batch is already reported and closed, so
    // finish() has nothing to add; only the hang-up case leaves one open.
    EXPECT_EQ(checker.finish().has_value(), c.cut_off) << c.name;
  }
}

TEST(HostStreamFraming, KeepsTheLastCompleteTable) {
  HostStreamChecker checker;
  for (std::string line : {"PROCBEGIN:1", "PROCROW:0|a|1|s|1.0|00:00:01|1M|1M", "PROCEND"}) {
    checker.feed(check_host_line(line), line);
  }
  ASSERT_EQ(checker.last_process_rows().size(), 1u);
  // Rows are kept without their PROCROW: prefix, and PROCEND doesn't clear them.
  EXPECT_EQ(checker.last_process_rows()[0], "0|a|1|s|1.0|00:00:01|1M|1M");
}

// A screen can be looked up by name or by its number in digits. An unknown one gives an empty
// result, which is different from a known screen without streams, such as splash.
TEST(BoardScreens, MapScreensToTheirStreams) {
  EXPECT_EQ(find_screen("process")->streams, (std::vector<Stream>{Stream::process, Stream::stats}));
  EXPECT_EQ(find_screen("5")->id, 5);
  EXPECT_EQ(find_screen("Weather")->streams, std::vector<Stream>{Stream::weather});
  EXPECT_TRUE(find_screen("splash")->streams.empty());
  EXPECT_FALSE(find_screen("nowhere"));
  EXPECT_EQ(stream_command(Stream::temps, true), "CMD:TEMPS_STREAM:ON");
  EXPECT_EQ(stream_command(Stream::process, false), "CMD:PROC_STREAM:OFF");
  EXPECT_EQ(all_screens().size(), 11u);
}

}  // namespace
}  // namespace pelorin::board
