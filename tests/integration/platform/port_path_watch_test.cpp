// The path watch of the port monitor against real folders: inotify queues an event within the
// call that caused it, so each case reads right after its change, without waiting.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "fakes/pty_board.h"
#include "platform/linux/port_monitor_path_watch.h"
#include "support/temp_dir.h"

namespace pelorin::platform {
namespace {

namespace fs = std::filesystem;

using TempFolder = test::TempDir;

// Replaces the link in one step, as udev and the virtual board do.
void replace_link(const fs::path& target, const fs::path& link) {
  // create_symlink fails when the name exists, and removing the link first would leave a moment
  // without it. The new link is therefore built under a side name in the same folder, and rename()
  // puts it over the old one in a single step.
  const fs::path temporary = link.string() + ".new";
  fs::create_symlink(target, temporary);
  fs::rename(temporary, link);
}

struct Place {
  const fs::path& root;
  const fs::path& watched;
  const std::string& pty;
};

// An empty before is skipped, but change is called without a check and must be set. The field
// appears holds the answer expected from the first read after the change, not whether the path
// exists by then.
struct WatchCase {
  const char* name;
  const char* watched;                       // relative to the temporary folder
  std::function<void(const Place&)> before;  // before the watch starts
  std::function<void(const Place&)> change;
  bool appears;
};

class PathWatchTest : public ::testing::TestWithParam<WatchCase> {};

TEST_P(PathWatchTest, TellsWhetherThePathAppeared) {
  const WatchCase& c = GetParam();
  TempFolder folder;
  fakes::PtyBoard board;
  const fs::path watched = folder.path() / c.watched;
  const Place place{folder.path(), watched, board.slave_path()};
  if (c.before) {
    c.before(place);
  }
  PathWatch watch(watched.string());
  EXPECT_EQ(watch.path(), watched.string());
  // With LinkReplacedByRename the link is already there when the watch starts, and still nothing
  // is reported: what was done in before does not count as an appearance.
  EXPECT_FALSE(watch.read_events()) << "nothing changed yet";
  c.change(place);
  EXPECT_EQ(watch.read_events(), c.appears);
  EXPECT_FALSE(watch.read_events()) << "each change is told once";
}

const WatchCase WATCH_CASES[] = {
    {"LinkToPtyCreated", "board", nullptr,
     [](const Place& p) { fs::create_symlink(p.pty, p.watched); }, true},
    {"LinkReplacedByRename", "board",
     [](const Place& p) { fs::create_symlink("/dev/null", p.watched); },
     [](const Place& p) { replace_link(p.pty, p.watched); }, true},
    {"DanglingLinkCreated", "board", nullptr,
     [](const Place& p) { fs::create_symlink(p.root / "nothing", p.watched); }, true},
    {"NodeMetadataChanged", "ttyUSB0",
     [](const Place& p) { std::ofstream(p.watched.string()).put('x'); },
     [](const Place& p) { ::chmod(p.watched.c_str(), 0660); }, true},
    {"OtherNameInTheFolder", "board", nullptr,
     [](const Place& p) { fs::create_symlink(p.pty, p.root / "other"); }, false},
    {"LinkRemoved", "board", [](const Place& p) { fs::create_symlink(p.pty, p.watched); },
     [](const Place& p) { fs::remove(p.watched); }, false},
    {"FoldersMadeThenLink", "serial/by-id/usb-board", nullptr,
     [](const Place& p) {
       // Both folders and the link are made before the first read. An inotify watch does not reach
       // into subfolders, so no event for usb-board can be counted on, and the answer has to come
       // from looking down the path.
       fs::create_directories(p.watched.parent_path());
       fs::create_symlink(p.pty, p.watched);
     },
     true},
    {"FoldersMadeWithoutLink", "serial/by-id/usb-board", nullptr,
     [](const Place& p) { fs::create_directories(p.watched.parent_path()); }, false},
    {"OtherFolderMade", "serial/by-id/usb-board", nullptr,
     [](const Place& p) { fs::create_directories(p.root / "serial/by-path"); }, false},
    {"FolderMovedInWithLink", "serial/by-id/usb-board", nullptr,
     [](const Place& p) {
       fs::create_directories(p.root / "staging/by-id");
       fs::create_symlink(p.pty, p.root / "staging/by-id/usb-board");
       // This one rename is the only change under the name serial: by-id and usb-board come along
       // inside it without events of their own.
       fs::rename(p.root / "staging", p.root / "serial");
     },
     true},
    {"FolderRemovedAndMadeAgainWithLink", "serial/by-id/usb-board",
     [](const Place& p) {
       fs::create_directories(p.watched.parent_path());
       fs::create_symlink(p.pty, p.watched);
     },
     [](const Place& p) {
       // The new serial/by-id is another inode under the same name. A watch on the old folder
       // ended with it and tells nothing about the link made below.
       fs::remove_all(p.root / "serial");
       fs::create_directories(p.watched.parent_path());
       fs::create_symlink(p.pty, p.watched);
     },
     true},
};

INSTANTIATE_TEST_SUITE_P(Changes, PathWatchTest, ::testing::ValuesIn(WATCH_CASES),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// Several steps on one watch: the by-id folder goes with the last adapter and comes back with
// the next one, more than once.
TEST(PathWatch, FollowsTheFolderThroughRepeatedUnplugs) {
  TempFolder folder;
  fakes::PtyBoard board;
  const fs::path watched = folder.path() / "serial/by-id/usb-board";
  PathWatch watch(watched.string());
  for (int round = 0; round < 3; ++round) {
    fs::create_directories(watched.parent_path());
    // The folders alone are no appearance. In rounds 1 and 2 they are newly made again, so the
    // watch has to pick them up afresh before the link comes.
    EXPECT_FALSE(watch.read_events()) << "round " << round;
    fs::create_symlink(board.slave_path(), watched);
    EXPECT_TRUE(watch.read_events()) << "round " << round;
    fs::remove_all(folder.path() / "serial");
    EXPECT_FALSE(watch.read_events()) << "round " << round;
  }
}

TEST(PathWatch, RelativePathIsWatchedInTheWorkingFolder) {
  TempFolder folder;
  const fs::path previous = fs::current_path();
  fs::current_path(folder.path());
  PathWatch watch("board");
  // The working folder is put back before the link is made, so a name resolved at read time would
  // look in the wrong place; path() still gives the text as passed in.
  fs::current_path(previous);
  fs::create_symlink("/dev/null", folder.path() / "board");
  EXPECT_TRUE(watch.read_events());
  EXPECT_EQ(watch.path(), "board");
}

}  // namespace
}  // namespace pelorin::platform
