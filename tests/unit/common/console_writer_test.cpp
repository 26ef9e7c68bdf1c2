/*
 * Checks a writer that prints queued lines from its own thread, so that a blocked or broken output
 * doesn't block the code that pushes lines. GatedOutput stands in for the terminal: it holds the
 * writer inside the first line until open() and can fail after a set number of lines. The tests
 * fill the queue while the gate is shut, open it, flush, and then compare what arrived and what
 * was reported.
 */
#include "common/console_writer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/line_printer.h"

namespace pelorin {
namespace {

// An output that takes nothing until it is opened, as a terminal after Ctrl-S.
class GatedOutput {
 public:
  ConsoleWriter::Output output() {
    // The output answers nullopt for a written line and the error's text for a failed one.
    return [this](std::string_view line) -> std::optional<std::string> {
      std::unique_lock lock(_mutex);
      // Set before the wait for the gate, so wait_entered() returns while the writer is still held
      // here.
      _entered = true;
      _changed.notify_all();
      _changed.wait(lock, [this] { return _open; });
      // With fail_after(2) the first two lines are stored and the third call fails.
      if (_fail_from && _lines.size() >= *_fail_from) {
        return std::string("Broken pipe");
      }
      _lines.emplace_back(line);
      return std::nullopt;
    };
  }
  void open() {
    {
      std::lock_guard lock(_mutex);
      _open = true;
    }
    _changed.notify_all();
  }
  // Until the writer is inside the output with its first line.
  void wait_entered() {
    std::unique_lock lock(_mutex);
    _changed.wait(lock, [this] { return _entered; });
  }
  // Takes no lock, so call it before a writer is using the output.
  void fail_after(std::size_t lines) { _fail_from = lines; }
  std::vector<std::string> lines() {
    std::lock_guard lock(_mutex);
    return _lines;
  }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  bool _open = false;
  bool _entered = false;
  std::optional<std::size_t> _fail_from;
  std::vector<std::string> _lines;
};

TEST(ConsoleWriter, AStalledOutputDropsWhatItCannotHoldAndSaysWhereInOrder) {
  GatedOutput gate;
  std::vector<std::string> reports;
  {
    ConsoleWriter writer(
        gate.output(), [&](std::string_view m) { reports.emplace_back(m); }, 3);
    writer.push("line 1");
    gate.wait_entered();
    // Three lines fit in the queue while the output holds the first; the next six go.
    for (int i = 2; i <= 10; ++i) {
      writer.push("line " + std::to_string(i));
    }
    EXPECT_FALSE(writer.flush(0.2)) << "a stalled output cannot be flushed";
    gate.open();
    EXPECT_TRUE(writer.flush(5.0));
    writer.push("after");  // the queue has room again
    EXPECT_TRUE(writer.flush(5.0));
  }
  EXPECT_EQ(gate.lines(),
            (std::vector<std::string>{"line 1", "line 2", "line 3", "line 4",
                                      "[console] 6 lines dropped: the output was not read in time.",
                                      "after"}));
  EXPECT_TRUE(reports.empty());
}

TEST(ConsoleWriter, AFailedOutputIsReportedOnceAndTakesNoMoreLines) {
  GatedOutput gate;
  gate.open();
  gate.fail_after(2);
  std::vector<std::string> reports;
  {
    ConsoleWriter writer(gate.output(), [&](std::string_view m) { reports.emplace_back(m); });
    for (int i = 0; i < 5; ++i) {
      writer.push("line");
    }
    // A flush succeeds after the failure too: the lines left over are discarded, not waited for.
    EXPECT_TRUE(writer.flush(5.0));
  }
  EXPECT_EQ(gate.lines().size(), 2u);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0],
            "[console] Cannot write to the standard output (Broken pipe); the board is still "
            "served, but no more messages are printed.");
}

TEST(ConsoleWriter, ALongLineCountsAgainstTheByteLimit) {
  GatedOutput gate;
  {
    // The limits are 100 lines and 10 bytes, so bytes run out first. "first" is already with the
    // output and doesn't count; "0123456789" takes all 10 bytes and "x" would be the 11th.
    ConsoleWriter writer(gate.output(), {}, 100, 10);
    writer.push("first");
    gate.wait_entered();
    writer.push("0123456789");  // fills the queue's bytes
    writer.push("x");
    gate.open();
    EXPECT_TRUE(writer.flush(5.0));
  }
  EXPECT_EQ(gate.lines(), (std::vector<std::string>{
                              "first", "0123456789",
                              "[console] 1 line dropped: the output was not read in time."}));
}

}  // namespace
}  // namespace pelorin
