// The settings and the log are for the user alone, and a save that fails says why in the log.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include "support/line_capture.h"
#include "support/scoped_env.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/line_printer.h"
#include "config_mgr/config_store.h"
#include "platform/linux/private_folder.h"
#include "tray_app/file_logging.h"
#include "tray_app/single_instance.h"
#include "unit/tray/tray_test_support.h"

namespace pelorin {
namespace {

namespace fs = std::filesystem;

// lstat looks at a link itself rather than at its target. The mask drops the file type and keeps
// the permission bits with setuid, setgid and sticky. If the call fails, the zeroed struct makes
// the result 0.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

using test::ScopedEnv;

class ScopedAppdata : public ScopedEnv {
 public:
  explicit ScopedAppdata(const fs::path& dir) : ScopedEnv("APPDATA", dir.string()) {}
};

// The usual umask, so that files made without care come out readable for everybody.
class ScopedUmask {
 public:
  // umask returns the mask it replaces, which the destructor puts back. With 022 a file asked for
  // as 0666 comes out as 0644, and a folder asked for as 0777 as 0755.
  ScopedUmask() : _old(::umask(022)) {}
  ~ScopedUmask() { ::umask(_old); }

 private:
  mode_t _old;
};

// Files of this process cannot grow past the size while it lives, as on a full disk.
class ScopedFileSizeLimit {
 public:
  // A write past RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process. With the
  // signal ignored the write fails with EFBIG, "File too large", and the code under test meets an
  // ordinary write error. That is why the signal is dealt with before the limit is set.
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &_old);
    _old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = _old;
    // Just the soft limit goes down; the hard limit stays, so the destructor may raise the soft
    // one again without extra rights.
    limit.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  // The limit is lifted before the old handler returns, so no write in between can meet both the
  // low limit and the default action.
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &_old);
    std::signal(SIGXFSZ, _old_handler);
  }

 private:
  rlimit _old{};
  void (*_old_handler)(int) = nullptr;
};

TEST(PrivateFilesTest, NewFoldersAndFilesAreForTheUserOnly) {
  ScopedUmask umask;
  test::TempDir root;
  ScopedAppdata appdata(root.path() / "new" / "deeper");
  const fs::path dir = get_user_data_dir();
  EXPECT_EQ(mode_of(root.path() / "new"), 0700U);
  EXPECT_EQ(mode_of(root.path() / "new" / "deeper"), 0700U);
  EXPECT_EQ(mode_of(dir), 0700U);
  ASSERT_TRUE(save_config(DEFAULT_CONFIG));
  EXPECT_EQ(mode_of(dir / "config.json"), 0600U);
  {
    // With a stamp as long as the one used further down, 22 characters with brackets and space,
    // the first record takes 36 bytes and the second 55. Together they pass the limit of 60, so
    // the first moves to pelorin.log.1.
    RotatingLogFile log(dir / "pelorin.log", 60, 2);
    log.emit("first record");
    log.emit("second record, after a rotation");
  }
  EXPECT_EQ(mode_of(dir / "pelorin.log"), 0600U);
  EXPECT_EQ(mode_of(dir / "pelorin.log.1"), 0600U);
  // The broken file kept aside keeps what it was.
  std::ofstream(dir / "config.json", std::ios::trunc) << "{";
  ::chmod((dir / "config.json").c_str(), 0600);
  // A lone brace is not valid JSON, so the save puts that file aside as config.json.broken and
  // writes a new one.
  ASSERT_TRUE(save_config(DEFAULT_CONFIG));
  EXPECT_EQ(mode_of(dir / "config.json.broken"), 0600U);
  EXPECT_EQ(mode_of(dir / "config.json"), 0600U);
}

TEST(PrivateFilesTest, ExistingFolderStaysAndExistingFilesBecomePrivate) {
  ScopedUmask umask;
  test::TempDir root;
  ScopedAppdata appdata(root.path());
  fs::path dir = root.path() / "Pelorin";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  std::ofstream(dir / "config.json") << "{\"brightness\": 40}";
  std::ofstream(dir / "pelorin.log") << "[2025-03-01 14:05:09] old\r\n";
  ASSERT_EQ(mode_of(dir / "config.json"), 0644U);
  ASSERT_TRUE(save_config(load_config()));
  EXPECT_EQ(mode_of(dir), 0755U);  // the user's folder is left as it is
  EXPECT_EQ(mode_of(dir / "config.json"), 0600U);
  FileLogging logging([&] { return dir; });
  // Turning logging on is enough to tighten the mode: nothing is printed in between, and the old
  // record must still be the whole content afterwards.
  logging.setup_file_logging(true);
  logging.setup_file_logging(false);
  EXPECT_EQ(mode_of(dir / "pelorin.log"), 0600U);
  EXPECT_EQ(read_file(dir / "pelorin.log"), "[2025-03-01 14:05:09] old\r\n");
}

// A full disk: the save names the temporary file and the system's reason, and the line reaches
// the log once it can be written again, with the lines after it.
TEST(PrivateFilesTest, FailedSaveSaysWhyAndReachesTheLog) {
  test::TempDir root;
  ScopedAppdata appdata(root.path());
  fs::path dir = get_user_data_dir();
  {
    FileLogging logging([&] { return dir; });
    logging.setup_file_logging(true);
    print_line("Connected to ESP32 on /dev/ttyUSB0!");
    {
      // The limit holds for each file by itself. The log is already that long, so not one byte
      // more fits, and the temporary settings file breaks off once it reaches the same size.
      ScopedFileSizeLimit full(fs::file_size(dir / "pelorin.log"));
      EXPECT_FALSE(save_config(DEFAULT_CONFIG));
      print_line("[stream] TEMP_STREAM:ON");
    }
    print_line("Disk has room again");
    logging.setup_file_logging(false);
  }
  const std::string log = read_file(dir / "pelorin.log");
  const std::size_t failed = log.find("] Failed to save config: cannot write '" + dir.string());
  ASSERT_NE(failed, std::string::npos) << log;
  const std::size_t end = log.find("\r\n", failed);
  const std::string line = log.substr(failed, end - failed);
  EXPECT_NE(line.find(".tmp': File too large"), std::string::npos) << line;
  EXPECT_NE(log.find("] [stream] TEMP_STREAM:ON\r\n", end), std::string::npos) << log;
  EXPECT_NE(log.find("] Disk has room again\r\n", end), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(dir / "config.json"));
  // The one entry left is the log, so the temporary file of the failed save was removed.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST(PrivateFilesTest, RecordsThatHitAFullDiskFollowWholeOnceThereIsRoom) {
  test::TempDir dir;
  const fs::path path = dir.path() / "pelorin.log";
  RotatingLogFile log(path, LOG_MAX_BYTES, LOG_BACKUP_COUNT, [] { return "2025-03-01 14:05:09"; });
  log.emit("one");
  {
    // The record "two" needs 22 + 3 + 2 = 27 bytes and 10 fit, so the write stops inside the
    // stamp. The final content shows that no torn piece stays in front of the whole record.
    ScopedFileSizeLimit full(fs::file_size(path) + 10);  // room for part of a record only
    log.emit("two");
    log.emit("three");
  }
  log.emit("four");
  const std::string r = "[2025-03-01 14:05:09] ";
  EXPECT_EQ(read_file(path), r + "one\r\n" + r + "two\r\n" + r + "three\r\n" + r + "four\r\n");
}

TEST(PrivateFilesTest, LogFolderDeletedWhileRunningIsMadeAgain) {
  test::TempDir root;
  fs::path dir = root.path() / "Pelorin";
  FileLogging logging([&] { return dir; });
  logging.setup_file_logging(true);
  print_line("before");
  fs::remove_all(dir);
  // The folder is gone at this point, so the record can be found under the path only when folder
  // and file are both made anew. The line "before" went with the old file and is not looked for.
  print_line("after");
  logging.setup_file_logging(false);
  const std::string log = read_file(dir / "pelorin.log");
  EXPECT_NE(log.find("] after\r\n"), std::string::npos) << log;
  EXPECT_EQ(mode_of(dir), 0700U);
}

TEST(LockFolderTest, OnlyARealFolderOfTheUserClosedToOthersIsPrivate) {
  // The cases fill a stat struct by hand, so a foreign owner can be tried without root. One bit
  // for the group or for others is enough to refuse a folder, as 0710 and 0701 show.
  const uid_t me = ::getuid();
  struct Case {
    mode_t mode;
    uid_t owner;
    const char* problem;  // empty: private
  };
  const Case cases[] = {
      {S_IFDIR | 0700, me, ""},
      {S_IFDIR | 0755, me, "other users have access to it (mode 0755, not 0700)"},
      {S_IFDIR | 0777, me, "other users have access to it (mode 0777, not 0700)"},
      {S_IFDIR | 0701, me, "other users have access to it (mode 0701, not 0700)"},
      {S_IFDIR | 0710, me, "other users have access to it (mode 0710, not 0700)"},
      {S_IFDIR | 0700, me + 1, "belongs to user"},
      {S_IFLNK | 0777, me, "it is a symbolic link"},
      {S_IFREG | 0600, me, "it is not a folder"},
  };
  for (const Case& c : cases) {
    struct stat st {};
    st.st_mode = c.mode;
    st.st_uid = c.owner;
    const auto problem = platform::private_folder_problem(st, me);
    if (std::string(c.problem).empty()) {
      EXPECT_FALSE(problem.has_value()) << *problem;
    } else {
      ASSERT_TRUE(problem.has_value()) << c.problem;
      EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
    }
  }
}

// A lock world of its own: no runtime folder, the temporary and cache folders in a test folder.
class LockFolderFixture : public ::testing::Test {
 protected:
  fs::path user_folder() const { return tmp() / ("pelorin-" + std::to_string(::getuid())); }
  fs::path tmp() const { return root.path() / "tmp"; }
  fs::path cache() const { return root.path() / "cache"; }
  void SetUp() override {
    fs::create_directories(tmp());
    ::chmod(tmp().c_str(), 01777);
  }
  // Gives whether this instance may run, and the guard that holds the lock for as long as it
  // lives. The lock file is named after the part behind the backslash: Pelorin_Test_Mutex.lock.
  std::pair<bool, std::unique_ptr<platform::InstanceGuard>> claim() {
    return acquire_single_instance_mutex("Local\\Pelorin_Test_Mutex");
  }

  // Declared first because members are built in order of declaration and the variables below take
  // their values from its path.
  test::TempDir root;
  ScopedEnv runtime{"XDG_RUNTIME_DIR", std::nullopt};
  ScopedEnv temp{"TMPDIR", (root.path() / "tmp").string()};
  ScopedEnv cache_home{"XDG_CACHE_HOME", (root.path() / "cache").string()};
  test::LineCapture lines;
};

TEST_F(LockFolderFixture, MissingOrPrivateUserFolderIsUsed) {
  {
    auto [first, guard] = claim();
    EXPECT_TRUE(first);
    EXPECT_NE(guard, nullptr);
    EXPECT_EQ(mode_of(user_folder()), 0700U);
    EXPECT_EQ(mode_of(user_folder() / "Pelorin_Test_Mutex.lock"), 0600U);
    // The first guard is still alive here, so this claim fails; once the block ends the guard is
    // gone and the next claim succeeds.
    auto [second, none] = claim();
    EXPECT_FALSE(second);
  }
  auto [again, guard] = claim();
  EXPECT_TRUE(again);
  EXPECT_TRUE(lines.lines().empty());
}

// Another local user made the folder first, open to all, with a lock file in it that they
// hold: Pelorin neither gives way to them nor uses their folder.
TEST_F(LockFolderFixture, FolderOpenToOthersIsRefusedAndTheLockStillWorks) {
  ASSERT_EQ(::mkdir(user_folder().c_str(), 0777), 0);
  ::chmod(user_folder().c_str(), 0777);
  const fs::path planted = user_folder() / "Pelorin_Test_Mutex.lock";
  const int fd = ::open(planted.c_str(), O_RDWR | O_CREAT, 0666);
  ASSERT_GE(fd, 0);
  // An flock belongs to the open file description, so this one conflicts with a claim from the
  // same process just as one from another process would.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  {
    auto [first, guard] = claim();
    EXPECT_TRUE(first);
    EXPECT_NE(guard, nullptr);
    EXPECT_TRUE(fs::exists(cache() / "pelorin" / "Pelorin_Test_Mutex.lock"));
    EXPECT_EQ(mode_of(cache() / "pelorin"), 0700U);
    auto [second, none] = claim();
    EXPECT_FALSE(second);  // and a second Pelorin still gives way
  }
  ::close(fd);
  const auto said = lines.lines();
  ASSERT_EQ(said.size(), 2U);
  EXPECT_EQ(said[0], "Not using '" + user_folder().string() +
                         "' for the single-instance lock: other users have access to it (mode "
                         "0777, not 0700)");
  // The folder is judged anew on each claim, so the second one prints the same line again.
  EXPECT_EQ(said[1], said[0]);
}

TEST_F(LockFolderFixture, LinkOrForeignFolderIsRefused) {
  // The target is private by itself, so the link is the sole ground for refusing it.
  fs::create_directories(root.path() / "elsewhere");
  ::chmod((root.path() / "elsewhere").c_str(), 0700);
  fs::create_directory_symlink(root.path() / "elsewhere", user_folder());
  {
    auto [first, guard] = claim();
    EXPECT_TRUE(first);
    EXPECT_FALSE(fs::exists(root.path() / "elsewhere" / "Pelorin_Test_Mutex.lock"));
  }
  ASSERT_EQ(lines.lines().size(), 1U);
  EXPECT_NE(lines.lines()[0].find("it is a symbolic link"), std::string::npos);
  if (::geteuid() == 0) {  // only root can give a folder away
    fs::remove(user_folder());
    ASSERT_EQ(::mkdir(user_folder().c_str(), 0700), 0);
    ASSERT_EQ(::chown(user_folder().c_str(), 4242, 4242), 0);
    auto [first, guard] = claim();
    EXPECT_TRUE(first);
    EXPECT_FALSE(fs::exists(user_folder() / "Pelorin_Test_Mutex.lock"));
    ASSERT_EQ(lines.lines().size(), 2U);
    EXPECT_NE(lines.lines()[1].find("it belongs to user 4242"), std::string::npos)
        << lines.lines()[1];
  }
}

TEST_F(LockFolderFixture, UnsafeRuntimeFolderFallsBackAndNothingSafeRunsWithoutTheLock) {
  const fs::path run = root.path() / "run";
  ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
  ::chmod(run.c_str(), 0755);
  ScopedEnv runtime_env("XDG_RUNTIME_DIR", run.string());
  {
    auto [first, guard] = claim();
    EXPECT_TRUE(first);
    EXPECT_TRUE(fs::exists(user_folder() / "Pelorin_Test_Mutex.lock"));
    EXPECT_FALSE(fs::exists(run / "Pelorin_Test_Mutex.lock"));
  }
  ::chmod(user_folder().c_str(), 0777);
  fs::create_directories(cache() / "pelorin");
  ::chmod((cache() / "pelorin").c_str(), 0770);
  auto [first, guard] = claim();
  EXPECT_TRUE(first);  // nobody can be told apart from us: run rather than give way
  EXPECT_EQ(guard, nullptr);
  const auto said = lines.lines();
  // The first claim printed one line, for the runtime folder. The second adds one each for the
  // runtime, temporary and cache folders and then the closing line: 1 + 3 + 1 = 5.
  ASSERT_EQ(said.size(), 5U);
  EXPECT_EQ(said[4], "Running without the single-instance lock: no private folder for it");
}

}  // namespace
}  // namespace pelorin
