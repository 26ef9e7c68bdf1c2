// The settings and the log are for the user alone, and a save that fails says why in the log.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "common/line_printer.h"
#include "config_mgr/config_store.h"
#include "tray_app/file_logging.h"
#include "unit/tray/tray_test_support.h"

namespace pelorin {
namespace {

namespace fs = std::filesystem;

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

class ScopedAppdata {
 public:
  explicit ScopedAppdata(const fs::path& dir) {
    if (const char* old = std::getenv("APPDATA")) {
      _old = old;
    }
    ::setenv("APPDATA", dir.c_str(), 1);
  }
  ~ScopedAppdata() {
    if (_old) {
      ::setenv("APPDATA", _old->c_str(), 1);
    } else {
      ::unsetenv("APPDATA");
    }
  }

 private:
  std::optional<std::string> _old;
};

// The usual umask, so that files made without care come out readable for everybody.
class ScopedUmask {
 public:
  ScopedUmask() : _old(::umask(022)) {}
  ~ScopedUmask() { ::umask(_old); }

 private:
  mode_t _old;
};

// Files of this process cannot grow past the size while it lives, as on a full disk.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &_old);
    _old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = _old;
    limit.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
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
    RotatingLogFile log(dir / "pelorin.log", 60, 2);
    log.emit("first record");
    log.emit("second record, after a rotation");
  }
  EXPECT_EQ(mode_of(dir / "pelorin.log"), 0600U);
  EXPECT_EQ(mode_of(dir / "pelorin.log.1"), 0600U);
  // The broken file kept aside keeps what it was.
  std::ofstream(dir / "config.json", std::ios::trunc) << "{";
  ::chmod((dir / "config.json").c_str(), 0600);
  ASSERT_TRUE(save_config(DEFAULT_CONFIG));
  EXPECT_EQ(mode_of(dir / "config.json.broken"), 0600U);
  EXPECT_EQ(mode_of(dir / "config.json"), 0600U);
}

TEST(PrivateFilesTest, ExistingFolderStaysAndExistingFilesBecomePrivate) {
  ScopedUmask umask;
  test::TempDir root;
  ScopedAppdata appdata(root.path());
  const fs::path dir = root.path() / "Pelorin";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  std::ofstream(dir / "config.json") << "{\"brightness\": 40}";
  std::ofstream(dir / "pelorin.log") << "[2025-03-01 14:05:09] old\r\n";
  ASSERT_EQ(mode_of(dir / "config.json"), 0644U);
  ASSERT_TRUE(save_config(load_config()));
  EXPECT_EQ(mode_of(dir), 0755U);  // the user's folder is left as it is
  EXPECT_EQ(mode_of(dir / "config.json"), 0600U);
  FileLogging logging([&] { return dir; });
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
  const fs::path dir = get_user_data_dir();
  {
    FileLogging logging([&] { return dir; });
    logging.setup_file_logging(true);
    print_line("Connected to ESP32 on /dev/ttyUSB0!");
    {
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
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace pelorin
