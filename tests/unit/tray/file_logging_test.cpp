/*
 * Follows messages from their source to the log on disk. Text written to a StreamToLogger is split
 * into records, a Logger hands them to a RotatingLogFile, and that stamps, escapes and rotates
 * them. FileLogging joins these parts and, while switched on, also catches printed lines and the
 * standard streams. The tests read the files back byte for byte, with a fixed stamp where sizes
 * matter. The last test covers the claim that keeps a second instance from starting.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "common/line_printer.h"
#include "tray_app/file_logging.h"
#include "tray_app/rotating_log_file.h"
#include "tray_app/single_instance.h"
#include "tray_app/stream_to_logger.h"
#include "unit/tray/tray_test_support.h"

namespace pelorin {
namespace {

using test::TempDir;

// Binary mode keeps the CR LF pairs the tests compare. A file that cannot be opened reads as an
// empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Its 19 characters fix the size of a record: with the brackets, the space and CR LF, each message
// grows by 24 bytes, so "x1" takes 26.
std::string fixed_stamp() {
  return "2025-03-01 14:05:09";
}

// "YYYY-MM-DD HH:MM:SS"
bool is_stamp(const std::string& text) {
  const std::string form = "dddd-dd-dd dd:dd:dd";
  if (text.size() != form.size()) {
    return false;
  }
  for (std::size_t i = 0; i < form.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    // A d in the form asks for a digit, and other characters must match exactly. Ranges are not
    // checked: a month of 99 would pass.
    if (form[i] == 'd' ? !digit : text[i] != form[i]) {
      return false;
    }
  }
  return true;
}

struct ChunkCase {
  const char* name;
  std::vector<std::string> chunks;
  std::string expected;  // file content
};

class StreamToLoggerTest : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(StreamToLoggerTest, ChunksBecomeRecords) {
  TempDir dir;
  auto logger = std::make_shared<Logger>();
  logger->attach(std::make_shared<RotatingLogFile>(dir.path() / "pelorin.log", LOG_MAX_BYTES,
                                                   LOG_BACKUP_COUNT, fixed_stamp));
  StreamToLogger stream(logger, LogLevel::info);
  for (const std::string& chunk : GetParam().chunks) {
    stream.write(chunk);
  }
  stream.flush();
  EXPECT_EQ(read_file(dir.path() / "pelorin.log"), GetParam().expected);
}

// Text is not held back for the next write: "part one" and "part two" become two records though no
// line end came. A line end that arrives alone is a blank line and gives no record, which is why a
// message followed by its line end is logged once. Blanks at the end of a line are dropped, those
// at its start are kept, and a lone carriage return splits as well.
INSTANTIATE_TEST_SUITE_P(
    Chunks, StreamToLoggerTest,
    ::testing::Values(
        ChunkCase{"MessageThenLineEnd",
                  {"Connected to ESP32 on COM5!", "\n"},
                  "[2025-03-01 14:05:09] Connected to ESP32 on COM5!\r\n"},
        ChunkCase{"LineEndAlone", {"\n"}, ""},
        ChunkCase{"SeveralLines",
                  {"first\n\n   indented  \t\nlast  \n"},
                  "[2025-03-01 14:05:09] first\r\n[2025-03-01 14:05:09]    indented\r\n"
                  "[2025-03-01 14:05:09] last\r\n"},
        ChunkCase{"TwoChunksWithoutLineEnd",
                  {"part one", "part two"},
                  "[2025-03-01 14:05:09] part one\r\n[2025-03-01 14:05:09] part two\r\n"},
        ChunkCase{"CarriageReturns",
                  {"a\r\nb\rc"},
                  "[2025-03-01 14:05:09] a\r\n[2025-03-01 14:05:09] b\r\n"
                  "[2025-03-01 14:05:09] c\r\n"},
        ChunkCase{"Utf8Kept",
                  {"Rotate screen 180\xC2\xB0: True"},
                  "[2025-03-01 14:05:09] Rotate screen 180\xC2\xB0: True\r\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(RotatingLogFileTest, LocalStampHasTheSecondsForm) {
  EXPECT_TRUE(is_stamp(local_time_stamp()));
}

TEST(RotatingLogFileTest, RotatesIntoTwoBackupsAndDropsTheOldest) {
  TempDir dir;
  const auto path = dir.path() / "pelorin.log";
  // each record is "[2025-03-01 14:05:09] xN\r\n" = 26 bytes; three fit below 100
  RotatingLogFile log(path, 100, 2, fixed_stamp);
  // Three records make 78 bytes and a fourth would make 104, so the file rotates before x4, x7 and
  // x0. At x7 the records x1 to x3 move on to .2; at x0 they are dropped, x4 to x6 take their
  // place, x7 to x9 become .1, and x0 starts the new file.
  for (const char* record : {"x1", "x2", "x3", "x4", "x5", "x6", "x7", "x8", "x9", "x0"}) {
    log.emit(record);
  }
  const std::string r = "[2025-03-01 14:05:09] x";
  EXPECT_EQ(read_file(path), r + "0\r\n");
  EXPECT_EQ(read_file(path.string() + ".1"), r + "7\r\n" + r + "8\r\n" + r + "9\r\n");
  EXPECT_EQ(read_file(path.string() + ".2"), r + "4\r\n" + r + "5\r\n" + r + "6\r\n");
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".3"));
}

TEST(RotatingLogFileTest, RotatesWhenTheLineWouldReachTheMaximum) {
  TempDir dir;
  const auto path = dir.path() / "pelorin.log";
  { std::ofstream(path, std::ios::binary) << std::string(74, 'a'); }
  // Opened on a file that already has 74 bytes, which have to count towards the maximum as if this
  // log had written them.
  RotatingLogFile log(path, 100, 2, fixed_stamp);
  log.emit("x1");  // 74 + 26 = 100 reaches the maximum: rotate first
  EXPECT_EQ(read_file(path.string() + ".1"), std::string(74, 'a'));
  EXPECT_EQ(read_file(path), "[2025-03-01 14:05:09] x1\r\n");
}

TEST(RotatingLogFileTest, OversizedRecordIntoEmptyFileIsWritten) {
  TempDir dir;
  RotatingLogFile log(dir.path() / "pelorin.log", 10, 2, fixed_stamp);
  // The record takes 13 + 24 = 37 bytes, above the maximum of 10. Rotating an empty file would
  // gain no room and just leave an empty backup.
  log.emit("a long record");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pelorin.log.1"));
  EXPECT_EQ(read_file(dir.path() / "pelorin.log"), "[2025-03-01 14:05:09] a long record\r\n");
}

// Standard error reaches the log unprinted (Qt's warnings, a library's messages): its control
// characters are escaped there, so no record can colour the terminal that shows the log.
TEST(RotatingLogFileTest, ControlCharactersInARecordAreEscaped) {
  TempDir dir;
  RotatingLogFile log(dir.path() / "pelorin.log", LOG_MAX_BYTES, 2, fixed_stamp);
  log.emit("title \x1b[2J\x07 end\x7f");
  EXPECT_EQ(read_file(dir.path() / "pelorin.log"),
            "[2025-03-01 14:05:09] title \\x1b[2J\\x07 end\\x7f\r\n");
}

TEST(FileLoggingTest, SwitchesPrintsAndStandardStreams) {
  TempDir dir;
  auto data_dir = dir.path() / "Pelorin";
  const auto log_path = data_dir / "pelorin.log";
  {
    FileLogging logging([&] { return data_dir; });
    logging.setup_file_logging(true);
    EXPECT_TRUE(std::filesystem::exists(log_path));  // created at once, before any message
    print_line("Starting");
    std::cout << "from cout" << std::endl;
    std::cerr << "from cerr\n";
    logging.setup_file_logging(true);  // a second call adds no second handler
    print_line("once");
    logging.setup_file_logging(false);
    print_line("not logged");
    logging.setup_file_logging(true);
    print_line("appended");
    logging.setup_file_logging(false);
  }
  const std::string text = read_file(log_path);
  std::vector<std::string> messages;
  // Walks the file record by record: the stamp is at 1 to 19, "] " at 20 and 21, and the message
  // starts at 22. The ASSERTs stop the test before a short or unfinished record makes substr throw
  // or the walk go astray.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << "a record without CR LF";
    const std::string record = text.substr(at, end - at);
    ASSERT_GE(record.size(), 22u);
    EXPECT_EQ(record.front(), '[');
    EXPECT_TRUE(is_stamp(record.substr(1, 19))) << record;
    EXPECT_EQ(record.substr(20, 2), "] ");
    messages.push_back(record.substr(22));
    at = end + 2;
  }
  // The exact list also shows that "once" was not doubled by the second call, and that switching
  // on again appends to the earlier records.
  EXPECT_EQ(messages,
            (std::vector<std::string>{"Starting", "from cout", "from cerr", "once", "appended"}));
  std::size_t total = 0;
  for (const auto& m : messages)
    total += m.size() + 24;
  EXPECT_EQ(text.size(), total);  // nothing else in the file
}

TEST(FileLoggingTest, UnusableFolderIsSaidWhereMessagesStillGo) {
  TempDir dir;
  const auto blocker = dir.path() / "file";
  std::ofstream(blocker) << "x";
  FileLogging logging([&] { return blocker / "Pelorin"; });
  std::vector<std::string> lines;
  // The sink refers to the local vector, so the previous one is kept and put back once the call is
  // done.
  LineSink previous = set_line_sink([&](std::string_view line) { lines.emplace_back(line); });
  const std::string notice = logging.setup_file_logging(true);  // nothing thrown
  set_line_sink(std::move(previous));
  EXPECT_FALSE(logging.logger()->has_handler());
  EXPECT_EQ(notice.rfind("Cannot save the log: ", 0), 0u) << notice;
  // The returned notice is also printed, exactly once. An empty notice, as in the call below,
  // means there is nothing to report.
  EXPECT_EQ(lines, std::vector<std::string>{notice});
  EXPECT_EQ(logging.setup_file_logging(false), "");
}

// The settings folder (what "Open Logs & Config Folder" opens) leads to the log in another
// folder through a "logs" link, made when the log is first opened.
TEST(FileLoggingTest, SettingsFolderLinksToTheLogFolder) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows keeps the log in the settings folder itself";
#endif
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const fs::path& logs)> before;  // what is at settings/logs beforehand
    bool linked;                                       // settings/logs leads to the log after
  };
  // A link that leads nowhere may be replaced, but a real folder has to stay with its content; the
  // log is then written without a link to it.
  const std::vector<Case> cases = {
      {"nothing there", {}, true},
      {"a stale link", [](const fs::path& logs) { fs::create_directory_symlink("/nowhere", logs); },
       true},
      {"a folder of the user's own",
       [](const fs::path& logs) {
         fs::create_directory(logs);
         std::ofstream(logs / "mine.txt") << "kept";
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path settings = dir.path() / "config/pelorin";
    fs::path state = dir.path() / "state/pelorin";
    fs::create_directories(settings);
    // Calling an empty std::function would throw, and the first case has nothing to prepare.
    if (c.before) {
      c.before(settings / "logs");
    }
    {
      FileLogging logging([&] { return state; }, [&] { return settings; });
      // Creating the FileLogging must not make the link yet. The check follows links, so the stale
      // one, whose target does not exist, counts as absent here.
      EXPECT_FALSE(fs::exists(settings / "logs" / "pelorin.log"));
      logging.setup_file_logging(true);
      print_line("Starting");
      logging.setup_file_logging(false);
    }
    EXPECT_EQ(read_file(state / "pelorin.log").find("Starting") != std::string::npos, true);
    EXPECT_EQ(fs::exists(settings / "logs" / "pelorin.log"), c.linked);
    if (c.linked) {
      EXPECT_TRUE(fs::is_symlink(settings / "logs"));
      EXPECT_EQ(read_file(settings / "logs" / "pelorin.log"), read_file(state / "pelorin.log"));
    } else {
      EXPECT_EQ(read_file(settings / "logs" / "mine.txt"), "kept");
    }
  }
  // One folder for both (Windows, or settings in ~/Pelorin): no link.
  TempDir dir;
  {
    FileLogging logging([&] { return dir.path(); }, [&] { return dir.path(); });
    logging.setup_file_logging(true);
    logging.setup_file_logging(false);
  }
  EXPECT_TRUE(fs::exists(dir.path() / "pelorin.log"));
  // symlink_status looks at the link itself, so a link left dangling would be noticed too; a plain
  // exists would follow it and miss it.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "logs")));
}

TEST(SingleInstanceTest, SecondClaimInTheSameSessionGivesWay) {
  TempDir runtime;
  // a runtime folder as the system makes it: the user's alone
  std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all);
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // Copied before setenv can invalidate the pointer; afterwards saved just tells whether the
  // variable was set.
  const std::string saved_value = saved ? saved : "";
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  {
    auto [first, guard] = acquire_single_instance_mutex("Local\\Pelorin_Test_Mutex");
    EXPECT_TRUE(first);
    EXPECT_NE(guard, nullptr);
    // The lock file takes its name from the part after "Local\", so the backslash does not end up
    // in a file name.
    EXPECT_TRUE(std::filesystem::exists(runtime.path() / "Pelorin_Test_Mutex.lock"));
    // Both claims come from one process, so the lock has to conflict within it as well. A POSIX
    // fcntl record lock would not do: the process that holds one can take it again.
    auto [second, none] = acquire_single_instance_mutex("Local\\Pelorin_Test_Mutex");
    EXPECT_FALSE(second);
    EXPECT_EQ(none, nullptr);
  }
  auto [again, guard2] = acquire_single_instance_mutex("Local\\Pelorin_Test_Mutex");
  EXPECT_TRUE(again);  // released with its holder
  if (saved) {
    setenv("XDG_RUNTIME_DIR", saved_value.c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }
}

}  // namespace
}  // namespace pelorin
