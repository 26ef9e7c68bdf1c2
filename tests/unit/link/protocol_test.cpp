/*
 * Pins down the text exchanged with the board, in both directions. For host lines, fixed values go
 * into the line builders and the whole result is compared, so a changed separator, limit or order
 * shows up. For board lines, raw bytes are decoded and stripped, fields are cut out at colons or
 * equals signs, and numbers are parsed from text. The tests share no state and need no port.
 */
#include "listener/link/protocol.h"

#include <gtest/gtest.h>

#include <climits>

namespace pelorin::protocol {
namespace {

TEST(ProtocolHostLines, NumberLines) {
  EXPECT_EQ(volume_line(0), "VOL_SYNC:0");
  EXPECT_EQ(volume_line(100), "VOL_SYNC:100");
  EXPECT_EQ(mute_line(true), "MUTE_SYNC:1");
  EXPECT_EQ(mute_line(false), "MUTE_SYNC:0");
  // The closing 1 is not among the arguments; the builder adds it.
  EXPECT_EQ(stat_line(5, 0, 63, 100), "STAT:5,0,63,100,1");
  // A reading of -1 goes out as it is, so the other values keep their places.
  EXPECT_EQ(temp_line({45, -1, 30, -1}), "TEMP:45,-1,30,-1");
  // Numbers are not padded: minute 3 is sent as 3, not 03.
  EXPECT_EQ(time_line({2026, 1, 5, 9, 3, 0}), "TIME:2026,1,5,9,3,0");
  EXPECT_EQ(media_position_line(75), "MPOS:75");
}

// A bar inside a text would shift the fields after it, so it becomes a slash, and a tab becomes a
// space. The 60-character title is cut to 40: thirteen whole groups and one more 'a'.
TEST(ProtocolHostLines, MediaLineCleansAndCutsTexts) {
  std::string title;
  for (int i = 0; i < 20; ++i) {
    title += "a|b";
  }
  const std::string line = media_line(1, 12, 200, title, "Art\tist");
  std::string cut;
  for (int i = 0; i < 40; ++i) {
    cut += "a/b"[i % 3];
  }
  EXPECT_EQ(line, "MEDIA:1|12|200|" + cut + "|Art ist");
}

TEST(ProtocolHostLines, SysinfoJoinsEightFields) {
  EXPECT_EQ(sysinfo_line({"h", "Linux 6", "desc", "Unknown Motherboard", "Unknown CPU",
                          "Unknown GPU", "Unknown", "Unknown"}),
            "SYSINFO:h|Linux 6|desc|Unknown Motherboard|Unknown CPU|Unknown GPU|Unknown|Unknown");
  // A text of 60 characters is cut to 48, and empty fields keep their bars, so there are seven
  // bars whatever the contents.
  const std::string long_text(60, 'z');
  const std::string line = sysinfo_line({long_text, "", "", "", "", "", "", ""});
  EXPECT_EQ(line, "SYSINFO:" + std::string(48, 'z') + "|||||||");
}

// Unlike the single lines above, a batch carries its own line breaks. Rows count from 0, and an
// empty table still sends its begin and end. The last two values of a row are not sent.
TEST(ProtocolHostLines, ProcessBatch) {
  EXPECT_EQ(process_batch({}), "PROCBEGIN:0\nPROCEND\n");
  ProcessRow a{"init", "1", "sleeping", "0.0", "00:00:03", "12.3M", "15.0M", 0, 0};
  ProcessRow b{"pelorin", "4242", "running", "3.5", "101:02:03", "512M", "1.5G", 0, 0};
  EXPECT_EQ(process_batch({a, b}),
            "PROCBEGIN:2\n"
            "PROCROW:0|init|1|sleeping|0.0|00:00:03|12.3M|15.0M\n"
            "PROCROW:1|pelorin|4242|running|3.5|101:02:03|512M|1.5G\n"
            "PROCEND\n");
}

TEST(ProtocolHostLines, CoverOfTheBoardPictureIs81Chunks) {
  const std::string encoded(20652, 'Q');
  const auto lines = media_cover_lines(encoded);
  // 20652 is 80 * 256 + 172, which makes 81 chunks, plus the BEGIN and END lines.
  ASSERT_EQ(lines.size(), 83u);
  EXPECT_EQ(lines.front(), "MEDIACOVER:BEGIN:20652");
  EXPECT_EQ(lines.back(), "MEDIACOVER:END");
  std::string joined;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    ASSERT_EQ(lines[i].rfind("MEDIACOVER:D:", 0), 0u);
    // The prefix is 13 characters long; the assertion before this makes sure that it is what gets
    // cut off.
    const std::string chunk = lines[i].substr(13);
    EXPECT_EQ(chunk.size(), i < 81 ? 256u : 172u);
    joined += chunk;
  }
  EXPECT_EQ(joined, encoded);
  // No data gives BEGIN and END alone, and exactly 256 characters give one chunk with no empty one
  // after it.
  EXPECT_EQ(media_cover_lines("").size(), 2u);
  EXPECT_EQ(media_cover_lines(std::string(256, 'A')).size(), 3u);
}

struct DecodeCase {
  std::string bytes;
  std::string expected;
};

// Invalid bytes vanish without a replacement character, so the text on both sides of them joins
// up. Stripping covers Unicode blanks as well as ASCII ones.
TEST(ProtocolBoardLines, DecodeDropsInvalidBytesAndStrips) {
  const std::vector<DecodeCase> cases = {
      {"CMD:PLAY\r\n", "CMD:PLAY"},
      {"CMD:PLAY   \n", "CMD:PLAY"},
      {"\t CMD:PLAY\x0b\x0c", "CMD:PLAY"},
      {"CMD:\xFF\xFEPLAY\n", "CMD:PLAY"},
      {"\xC2\xA0VER:1.0\xE3\x80\x80", "VER:1.0"},  // no-break and ideographic spaces
      {"  \r\n", ""},
      {"", ""},
      {"\xFF\xFF", ""},
      {"cmd:play\n", "cmd:play"},  // case is kept: matching is exact
      {"A B", "A B"},              // inner white space stays
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_board_line(c.bytes), c.expected);
  }
}

struct IntegerCase {
  std::string text;
  std::optional<long long> expected;
};

TEST(ProtocolBoardLines, ParseInteger) {
  // The literal with the Unicode blanks is split before the 5 because a hex escape would otherwise
  // take the digit in. Numbers beyond the range stop at LLONG_MAX or LLONG_MIN instead of failing,
  // so a caller cannot tell them from the limits themselves.
  const std::vector<IntegerCase> cases = {
      {"5", 5},
      {" 5 ", 5},
      {"\t-1\r", -1},
      {"\xc2\xa0"
       "5\xe2\x80\x83",
       5},  // Unicode blanks around count on the board's lines
      {"+7", 7},
      {"007", 7},
      {"0", 0},
      {"-0", 0},
      {"150", 150},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"abc", std::nullopt},
      {"5a", std::nullopt},
      {"1.5", std::nullopt},
      {"1 2", std::nullopt},
      {"--1", std::nullopt},
      {"0x10", std::nullopt},
      {"9223372036854775807", LLONG_MAX},
      {"-9223372036854775808", LLONG_MIN},
      {"99999999999999999999999", LLONG_MAX},
      {"-99999999999999999999999", LLONG_MIN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_integer(c.text), c.expected) << "'" << c.text << "'";
  }
}

// A field that is present but empty gives an empty string, and a missing one gives nullopt. The
// field ends at the next separator, so ":junk" and "=9" are dropped.
TEST(ProtocolBoardLines, ColonAndEqualsFields) {
  EXPECT_EQ(colon_field("CMD:VOL:55"), "55");
  EXPECT_EQ(colon_field("CMD:VOL:55:junk"), "55");
  EXPECT_EQ(colon_field("CMD:VOL:"), "");
  EXPECT_EQ(colon_field("CMD:VOL"), std::nullopt);
  EXPECT_EQ(colon_field("CMD"), std::nullopt);
  EXPECT_EQ(equals_field("DBG:DEMO_INTERVAL=3000"), "3000");
  EXPECT_EQ(equals_field("DBG:DEMO_INTERVAL=3000=9"), "3000");
  EXPECT_EQ(equals_field("DBG:ROTATE_180="), "");
  EXPECT_EQ(equals_field("DBG:ROTATE_180"), std::nullopt);
}

}  // namespace
}  // namespace pelorin::protocol
