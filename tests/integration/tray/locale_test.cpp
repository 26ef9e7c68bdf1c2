// The real pelorin executable under a German locale: what it sends to the board keeps "." in
// its numbers, although Qt switches the process to the user's locale at start.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/pty_board.h"
#include "integration/tray/tray_process_support.h"
#include "unit/formatting/comma_locale.h"
#include "unit/tray/tray_test_support.h"

namespace pelorin {
namespace {

using testing::pelorin_binary;

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) {
    parts.push_back(part);
  }
  if (!text.empty() && text.back() == separator) {
    parts.emplace_back();
  }
  return parts;
}

class TrayLocaleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(pelorin_binary())) {
      GTEST_SKIP() << "pelorin is not built (needs Qt 6)";
    }
    ASSERT_TRUE(_locale.ok()) << "localedef could not build " << test::COMMA_LOCALE_NAME;
    {
      // The premise: the locale that the tray will pick up from LANG writes a comma.
      test::ScopedCommaLocale in_this_process(_locale);
      ASSERT_TRUE(in_this_process.active());
      ASSERT_EQ(test::printf_one_decimal(6.7), "6,7");
    }
    _env = testing::hermetic_tray_environment(_dir.path(), _board.slave_path());
    _env.push_back("QT_QPA_PLATFORM=offscreen");
    _env.push_back("LANG=" + std::string(test::COMMA_LOCALE_NAME));
    _env.push_back("LOCPATH=" + _locale.locpath());
  }

  void TearDown() override {
    if (_pid > 0 && !testing::end_tray(_pid, 20.0)) {
      ::kill(_pid, SIGKILL);
      ::waitpid(_pid, nullptr, 0);
    }
  }

  void spawn() {
    _pid = testing::spawn_tray(_env);
    ASSERT_GT(_pid, 0);
  }

  // SIGTERM; true once the tray has ended within the time-out.
  bool stop(double seconds) {
    const bool ended = testing::end_tray(_pid, seconds);
    if (ended) {
      _pid = -1;
    }
    return ended;
  }

  // Index of the first "PROCBEGIN:" line from `from` on that announces at least one row and is
  // followed by its whole batch.
  std::optional<std::size_t> wait_for_filled_table(std::size_t from, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto begin = _board.wait_for_line("PROCBEGIN:", from, 0.5);
      if (!begin) {
        continue;
      }
      const auto end = _board.wait_for_line("PROCEND", *begin, 5.0);
      if (!end) {
        return std::nullopt;
      }
      if (_board.lines()[*begin] != "PROCBEGIN:0") {
        return begin;
      }
      from = *end + 1;
    }
    return std::nullopt;
  }

  test::CommaLocaleFolder _locale;
  test::TempDir _dir;
  fakes::PtyBoard _board;
  std::vector<std::string> _env;
  pid_t _pid = -1;
};

TEST_F(TrayLocaleTest, ProcessRowsKeepThePointUnderACommaLocale) {
  spawn();
  const auto hello = _board.wait_for_line("HOST:HELLO", 0, 30.0);
  ASSERT_TRUE(hello) << "the tray did not open the board's port";
  _board.send("CMD:PROC_STREAM:ON\n");
  const auto begin = wait_for_filled_table(*hello, 20.0);
  ASSERT_TRUE(begin) << "no process table with rows arrived";

  const std::vector<std::string> lines = _board.lines();
  const std::regex percent(R"(\d{1,3}\.\d)");
  const std::regex cpu_time(R"(\d{2,}:\d{2}:\d{2})");
  const std::regex size(R"(\d+(\.\d{1,2})?[MG])");
  std::size_t rows = 0;
  for (std::size_t i = *begin + 1; i < lines.size() && lines[i] != "PROCEND"; ++i) {
    ASSERT_EQ(lines[i].rfind("PROCROW:", 0), 0U) << lines[i];
    const std::vector<std::string> fields = split(lines[i].substr(8), '|');
    ASSERT_EQ(fields.size(), 8U) << lines[i];
    EXPECT_TRUE(std::regex_match(fields[4], percent)) << lines[i];
    EXPECT_TRUE(std::regex_match(fields[5], cpu_time)) << lines[i];
    EXPECT_TRUE(std::regex_match(fields[6], size)) << lines[i];
    EXPECT_TRUE(std::regex_match(fields[7], size)) << lines[i];
    ++rows;
  }
  EXPECT_EQ(lines[*begin], "PROCBEGIN:" + std::to_string(rows));

  EXPECT_TRUE(stop(20.0)) << "the tray did not end after SIGTERM";
}

}  // namespace
}  // namespace pelorin
