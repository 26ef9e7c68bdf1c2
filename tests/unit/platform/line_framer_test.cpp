/*
 * Feeds bytes to a LineFramer in chunks and checks which lines come out and what stays held. The
 * first table takes lines straight from the framer, draining it after each append, so that a line
 * can grow over several chunks. The second goes through read_line_within, with a scripted port
 * that appends to the same framer and moves a clock of its own, so time-outs are checked to exact
 * times without real waiting.
 */
#include "platform/line_framer.h"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace pelorin::platform {
namespace {

using namespace std::string_literals;

// Bytes as they reach the port, one entry a read, and what the port hands out: every line that
// is whole after each read, then what stays held for the rest of its line.
struct FramingCase {
  std::string name;
  std::vector<std::string> chunks;
  std::vector<std::string> lines;
  std::string rest;
};

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of FramingCase.
// Without it a failing case would be shown as a raw dump of the object's bytes.
void PrintTo(const FramingCase& c, std::ostream* out) {
  *out << c.name;
}

std::string run(std::size_t bytes, char fill = 'x') {
  return std::string(bytes, fill);
}

std::vector<std::string> one_byte_each(const std::string& text) {
  std::vector<std::string> chunks;
  for (char c : text) {
    chunks.emplace_back(1, c);
  }
  return chunks;
}

// The size must be above zero, or i would never advance. The last piece takes what is left: 5004
// bytes in pieces of 700 give seven full ones and one of 104.
std::vector<std::string> pieces_of(const std::string& text, std::size_t size) {
  std::vector<std::string> chunks;
  for (std::size_t i = 0; i < text.size(); i += size) {
    chunks.push_back(text.substr(i, size));
  }
  return chunks;
}

class LineFraming : public testing::TestWithParam<FramingCase> {};

TEST_P(LineFraming, HandsOutTheLinesAndKeepsTheRest) {
  const FramingCase& c = GetParam();
  LineFramer framer;
  std::vector<std::string> lines;
  for (const std::string& chunk : c.chunks) {
    framer.append(chunk);
    // What counts as waiting is exactly what comes out as lines now.
    const std::size_t whole = framer.whole_line_bytes();
    EXPECT_EQ(framer.has_line(), whole > 0);
    std::size_t taken = 0;
    // Draining after each chunk, and not once at the end, ties the count read above to this round.
    // For "CMD:V" then "OL:5\n" it is 0, then 10: the bytes held from the first chunk count once
    // their line is whole.
    while (auto line = framer.take_line()) {
      taken += line->size();
      lines.push_back(*line);
    }
    EXPECT_EQ(taken, whole);
  }
  EXPECT_EQ(lines, c.lines);
  EXPECT_EQ(framer.pending(), c.rest);
  EXPECT_EQ(framer.whole_line_bytes(), 0u);
  EXPECT_FALSE(framer.has_line());
  // The held start is the start of the next line, once its end comes.
  framer.append("\n");
  // The longest rest in the table is 4095 bytes; with this newline it makes 4096 and still has to
  // come out in one piece.
  EXPECT_EQ(framer.take_line(), c.rest + "\n");
}

// The limit of 4096 bytes includes the newline. After 4095 bytes the newline still fits; after
// 4096 the cut falls before it, and it comes out as a line of its own. The run of 10000 gives two
// pieces of 4096 and holds 1808; the run of 5000 gives 4096, then 904 with the newline. The NUL
// case needs the s suffix, since a plain literal would end at its first NUL.
INSTANTIATE_TEST_SUITE_P(
    Table, LineFraming,
    testing::Values(
        FramingCase{"OneLine", {"CMD:VOL:5\n"}, {"CMD:VOL:5\n"}, ""},
        FramingCase{"LineSplitInTwo", {"CMD:V", "OL:5\n"}, {"CMD:VOL:5\n"}, ""},
        FramingCase{"RequestPausedInside", {"REQ:VO", "L\n"}, {"REQ:VOL\n"}, ""},
        FramingCase{"VolumePausedBeforeItsLastDigit", {"CMD:VOL:7", "5\n"}, {"CMD:VOL:75\n"}, ""},
        FramingCase{"CarriageReturnStaysOnTheLine", {"REQ:INIT\r\n"}, {"REQ:INIT\r\n"}, ""},
        FramingCase{
            "CarriageReturnAndNewlineInTwoReads", {"REQ:INIT\r", "\nREQ"}, {"REQ:INIT\r\n"}, "REQ"},
        FramingCase{"LoneCarriageReturnEndsNoLine", {"A\rB\r"}, {}, "A\rB\r"},
        FramingCase{"EmptyLines", {"\n\n\r\n"}, {"\n", "\n", "\r\n"}, ""},
        FramingCase{"NoNewline", {"HOST"}, {}, "HOST"}, FramingCase{"NothingReceived", {}, {}, ""},
        FramingCase{"EmptyRead", {"", "A\n", ""}, {"A\n"}, ""},
        FramingCase{"SeveralLinesInOneRead",
                    {"VER:1.2\nTCAL:1\nCMD:MUTE\nCMD:VO"},
                    {"VER:1.2\n", "TCAL:1\n", "CMD:MUTE\n"},
                    "CMD:VO"},
        FramingCase{"LineOverManyReads",
                    one_byte_each("CMD:PROC_STREAM:ON\n"),
                    {"CMD:PROC_STREAM:ON\n"},
                    ""},
        FramingCase{"NulBytesAreKept", {"A\0B\n\0"s}, {"A\0B\n"s}, "\0"s},
        FramingCase{"LineOf4096WithItsNewline", {run(4095) + "\n"}, {run(4095) + "\n"}, ""},
        FramingCase{"Line4096LongIsCutBeforeItsNewline", {run(4096) + "\n"}, {run(4096), "\n"}, ""},
        FramingCase{"Line4097LongIsCut", {run(4097) + "\n"}, {run(4096), "x\n"}, ""},
        FramingCase{"Run4095WithoutNewlineWaits", {run(4095)}, {}, run(4095)},
        FramingCase{"Run4096WithoutNewlineIsOnePiece", {run(4096)}, {run(4096)}, ""},
        FramingCase{"Run4097WithoutNewline", {run(4097)}, {run(4096)}, "x"},
        FramingCase{
            "EndlessRunInPieces", pieces_of(run(10000), 1000), {run(4096), run(4096)}, run(1808)},
        FramingCase{"LongRunOverReadsThenShortLine",
                    pieces_of(run(5000) + "\nOK\n", 700),
                    {run(4096), run(904) + "\n", "OK\n"},
                    ""},
        FramingCase{"CapCountsFromTheLineStart",
                    {"A\n" + run(4095) + "\n"},
                    {"A\n", run(4095) + "\n"},
                    ""}),
    [](const testing::TestParamInfo<FramingCase>& param_info) { return param_info.param.name; });

TEST(LineFramer, ClearDropsWhatIsHeld) {
  LineFramer framer;
  framer.append("A\nhalf");
  EXPECT_EQ(framer.whole_line_bytes(), 2u);
  framer.clear();
  EXPECT_TRUE(framer.empty());
  EXPECT_EQ(framer.pending_size(), 0u);
  framer.append("B\n");
  EXPECT_EQ(framer.take_line(), "B\n");
}

// A port on a driven clock: each entry arrives at its time, and one look at the port takes in
// one arrived entry, waiting for it at most the time it is given.
class ScriptedPort {
 public:
  // The framer is kept by reference, so it has to outlive the port. Arrivals must be listed in
  // order of time, since just the front entry is compared with the clock.
  ScriptedPort(LineFramer& framer, std::vector<std::pair<double, std::string>> arrivals)
      : _framer(framer), _arrivals(arrivals.begin(), arrivals.end()) {}

  double now() const { return _now; }

  bool read_more(double remaining) {
    // A reader that keeps asking while the clock stands still would hang the test run; the throw
    // makes it a failed test. The count runs over all reads of one case.
    if (++_looks > 1000) {
      throw std::runtime_error("the read never ends");
    }
    // Comes before the check of the remaining time, so a zero time-out still collects what has
    // arrived: "REQ:" and "INIT\r\n", both at 0.0, are taken by two looks with nothing remaining.
    if (take_arrived()) {
      return true;
    }
    if (remaining <= 0) {
      return false;
    }
    if (!_arrivals.empty() && _arrivals.front().first <= _now + remaining) {
      _now = _arrivals.front().first;
      return take_arrived();
    }
    _now += remaining;
    return false;
  }

 private:
  bool take_arrived() {
    if (_arrivals.empty() || _arrivals.front().first > _now) {
      return false;
    }
    _framer.append(_arrivals.front().second);
    _arrivals.pop_front();
    return true;
  }

  LineFramer& _framer;
  std::deque<std::pair<double, std::string>> _arrivals;
  double _now = 0.0;
  int _looks = 0;
};

// An empty string in reads stands for a read that timed out; a blank line would still carry its
// newline.
struct TimedReadCase {
  std::string name;
  double timeout_seconds;
  std::vector<std::pair<double, std::string>> arrivals;
  std::vector<std::string> reads;  // what each read_line gives, in turn
  double ends_at;                  // the clock after the last read
};

void PrintTo(const TimedReadCase& c, std::ostream* out) {
  *out << c.name;
}

class TimedRead : public testing::TestWithParam<TimedReadCase> {};

TEST_P(TimedRead, GivesWholeLinesOnlyAndKeepsWhatCameOfTheNext) {
  const TimedReadCase& c = GetParam();
  LineFramer framer;
  ScriptedPort port(framer, c.arrivals);
  std::vector<std::string> reads;
  for (std::size_t i = 0; i < c.reads.size(); ++i) {
    // The time-out counts from the start of a read and is not renewed when a part arrives. With
    // "CMD:" at 0.0, "MU" at 0.05 and "TE\n" at 0.11, five reads give up at 0.02, 0.04, 0.06, 0.08
    // and 0.10, and the sixth has the line at 0.11. Renewed at 0.05, the third would last until
    // 0.07 and one empty read would be missing.
    reads.push_back(read_line_within(
        framer, c.timeout_seconds, [&] { return port.now(); },
        [&](double remaining) { return port.read_more(remaining); }));
  }
  EXPECT_EQ(reads, c.reads);
  // The clock is a sum of doubles, so it is compared with a small tolerance and not bit for bit.
  EXPECT_DOUBLE_EQ(port.now(), c.ends_at);
}

// A board that pauses inside a line for longer than the read time-out: the read that times out
// gives nothing, and the next one the whole line.
INSTANTIATE_TEST_SUITE_P(
    Table, TimedRead,
    testing::Values(
        TimedReadCase{"LineAtHand", 0.02, {{0.0, "VER:1.2\n"}}, {"VER:1.2\n"}, 0.0},
        TimedReadCase{"NothingComes", 0.02, {}, {""}, 0.02},
        TimedReadCase{"PartCameThenTimeOut", 0.02, {{0.0, "CMD:VO"}}, {""}, 0.02},
        TimedReadCase{"PiecesWithinTheTimeOutAreOneLine",
                      0.02,
                      {{0.005, "CMD:V"}, {0.01, "OL:5\n"}},
                      {"CMD:VOL:5\n"},
                      0.01},
        TimedReadCase{"RequestWithA25msPauseIsOneLine",
                      0.02,
                      {{0.0, "REQ:VO"}, {0.025, "L\n"}},
                      {"", "REQ:VOL\n"},
                      0.025},
        TimedReadCase{"VolumeWithA30msPauseIsOneLine",
                      0.02,
                      {{0.0, "CMD:VOL:7"}, {0.03, "5\n"}},
                      {"", "CMD:VOL:75\n"},
                      0.03},
        TimedReadCase{"PauseOfManyTimeOutsIsStillOneLine",
                      0.02,
                      {{0.0, "CMD:"}, {0.05, "MU"}, {0.11, "TE\n"}},
                      {"", "", "", "", "", "CMD:MUTE\n"},
                      0.11},
        TimedReadCase{
            "LinesOfOneReadComeOneByOne", 0.02, {{0.0, "A\nB\nC"}}, {"A\n", "B\n", ""}, 0.02},
        TimedReadCase{"ZeroTimeOutStillTakesWhatArrived",
                      0.0,
                      {{0.0, "REQ:"}, {0.0, "INIT\r\n"}},
                      {"REQ:INIT\r\n"},
                      0.0},
        TimedReadCase{"ZeroTimeOutWaitsForNothing", 0.0, {{0.01, "A\n"}}, {""}, 0.0},
        TimedReadCase{"EndlessRunIsCutAtTheLimit",
                      0.02,
                      {{0.0, std::string(5000, 'x')}},
                      {std::string(4096, 'x'), ""},
                      0.02}),
    [](const testing::TestParamInfo<TimedReadCase>& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace pelorin::platform
