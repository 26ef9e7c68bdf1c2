/*
 * Checks that printed lines reach the replaceable line sink whole, one at a time and with control
 * characters escaped. Each test puts in a sink that collects lines, prints through print_line or
 * trace, and puts the previous sink back before it looks at the result.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/line_printer.h"
#include "common/trace.h"

namespace pelorin {
namespace {

TEST(LinePrinter, SinkTakesWholeLinesAndCanBeRestored) {
  std::vector<std::string> lines;
  LineSink previous = set_line_sink([&](std::string_view line) { lines.emplace_back(line); });
  print_line("one");
  print_line("");
  VERBOSE = false;
  trace("hidden");
  VERBOSE = true;
  trace("shown");
  VERBOSE = false;
  // The sink refers to the local vector, so it must be gone before the test returns.
  set_line_sink(std::move(previous));
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "", "shown"}));
}

TEST(LinePrinter, LinesFromManyThreadsNeverMix) {
  std::vector<std::string> lines;
  // The sink appends without a lock of its own: it relies on print_line calling it for one line at
  // a time.
  LineSink previous = set_line_sink([&](std::string_view line) { lines.emplace_back(line); });
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        print_line(std::string(20, static_cast<char>('a' + t)));
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  set_line_sink(std::move(previous));
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& line : lines) {
    EXPECT_EQ(line, std::string(20, line[0]));
  }
}

// Outside text (a web page's title, a place name) must neither drive the terminal nor forge a
// log line, whoever prints it.
TEST(LinePrinter, ControlCharactersAreEscapedInEveryLine) {
  std::vector<std::string> lines;
  LineSink previous = set_line_sink([&](std::string_view line) { lines.emplace_back(line); });
  print_line(
      "[media] Now playing: \x1b]0;owned\x07Title\rfake\x7f \xc2\x9b"
      "2J");
  // A backslash is not escaped, so text that was escaped before passes unchanged.
  print_line("already \\x1b escaped stays");
  set_line_sink(std::move(previous));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[media] Now playing: \\x1b]0;owned\\x07Title\\rfake\\x7f \\u009b2J",
                       "already \\x1b escaped stays"}));
}

}  // namespace
}  // namespace pelorin
