/*
 * Switches autostart on and off and checks the desktop entry this leaves on disk, and how entries
 * written by hand are judged. The fixture points XDG_CONFIG_HOME at a temporary folder for the
 * length of a test, so the user's own entry is not touched. The last test opens the data folder
 * through a recording shell. Failures are read back through a line sink that collects the printed
 * messages.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/line_printer.h"
#include "config_mgr/autostart.h"
#include "platform/executable_path.h"
#include "unit/tray/tray_test_support.h"

namespace pelorin {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    // Copied into a string because the setenv below may invalidate the pointer from getenv. An
    // unset variable is kept apart from an empty one, so that TearDown can restore either.
    _saved = saved ? std::optional<std::string>(saved) : std::nullopt;
    setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  }
  void TearDown() override {
    if (_saved) {
      setenv("XDG_CONFIG_HOME", _saved->c_str(), 1);
    } else {
      unsetenv("XDG_CONFIG_HOME");
    }
  }
  std::filesystem::path entry() const { return dir.path() / "autostart" / "pelorin.desktop"; }

  test::TempDir dir;
  // Built before SetUp changes the variable, so the tests hold only if the registry looks up the
  // folder when it is used and not when it is made.
  std::unique_ptr<platform::AutostartRegistry> registry = platform::make_autostart_registry();

 private:
  std::optional<std::string> _saved;
};

TEST_F(AutostartTest, EnableWritesTheEntryWithTheQuotedExecutable) {
  EXPECT_FALSE(is_autostart_configured(*registry));
  ASSERT_TRUE(set_autostart(*registry, true));
  EXPECT_TRUE(is_autostart_configured(*registry));
  const std::string text = read_file(entry());
  const std::string exe = platform::current_executable_path().string();
  EXPECT_EQ(get_executable_target(), "\"" + exe + "\"");
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(text.find("Type=Application\n"), std::string::npos);
  EXPECT_NE(text.find("Exec=\"" + exe + "\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Terminal=false\n"), std::string::npos);
  ASSERT_TRUE(set_autostart(*registry, true));  // enabling again replaces the entry
  EXPECT_EQ(read_file(entry()), text);
}

TEST_F(AutostartTest, DisableRemovesAndNeverFails) {
  EXPECT_TRUE(set_autostart(*registry, false));  // nothing there: still true
  ASSERT_TRUE(set_autostart(*registry, true));
  EXPECT_TRUE(set_autostart(*registry, false));
  EXPECT_FALSE(std::filesystem::exists(entry()));
  EXPECT_FALSE(is_autostart_configured(*registry));
}

TEST_F(AutostartTest, HiddenDisabledOrEmptyEntriesCountAsOff) {
  // Keys count just within the [Desktop Entry] group, in whatever order they stand, and spaces
  // around the equals sign and the value are ignored. One key that says off is enough:
  // Hidden=false does not outweigh X-GNOME-Autostart-enabled=false.
  const std::pair<const char*, bool> cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=\n", false},
      {"[Desktop Entry]\nType=Application\nExec=\"/opt/p/pelorin\"\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=\"/opt/p/pelorin\"\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nExec=\"/opt/p/pelorin\"\nX-GNOME-Autostart-enabled = false \n", false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\nExec=\"/opt/p/pelorin\"\nHidden=false\n",
       false},
      {"[Desktop Entry]\nExec=\"/opt/p/pelorin\"\nX-GNOME-Autostart-enabled=true\n", true},
      {"[Desktop Entry]\nExec=\"/opt/p/pelorin\"\nHidden=false\n", true},
      {"[Desktop Entry]\nExec=\"/opt/p/pelorin\"\n[Other]\nX-GNOME-Autostart-enabled=false\n",
       true},
      {"[Other]\nExec=x\n[Desktop Entry]\nExec=\"/opt/p/pelorin\"\n", true},
  };
  std::filesystem::create_directories(entry().parent_path());
  for (const auto& [text, on] : cases) {
    // The temporary stream closes at the end of this statement, so the text is on disk before it
    // is read, and opening it again cuts off the previous case.
    std::ofstream(entry()) << text;
    EXPECT_EQ(is_autostart_configured(*registry), on) << text;
  }
}

TEST_F(AutostartTest, SpecialCharactersAreEscapedInExec) {
  // In the file the name reads pe\\$lo\\"rin%%1. The four backslashes in the expected literal
  // below are two in the file: one escapes the character inside the quotes, the other escapes that
  // backslash in the value.
  ASSERT_NO_THROW(registry->register_executable("/opt/my apps/pe$lo\"rin%1", {}));
  const std::string text = read_file(entry());
  // inside the quotes $ and " take a backslash, which the value doubles; % is doubled
  EXPECT_NE(text.find("Exec=\"/opt/my apps/pe\\\\$lo\\\\\"rin%%1\"\n"), std::string::npos) << text;
}

TEST_F(AutostartTest, UnwritableFolderReportsTheFailure) {
  // A plain file in the folder's place makes the write fail even for root, whom permission bits
  // would not stop.
  std::ofstream(dir.path() / "autostart") << "a file where the folder should be";
  std::vector<std::string> lines;
  set_line_sink([&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_FALSE(set_autostart(*registry, true));
  // The sink refers to the local vector, so it has to be taken out before the test returns.
  set_line_sink({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Failed to set autostart entry: ", 0), 0u) << lines[0];
  EXPECT_STREQ(platform::autostart_failure_text(), "Failed to set autostart entry: ");
}

class RecordingShell : public platform::Shell {
 public:
  bool open(const std::string& target) override {
    // Recorded before the outcome is chosen, so refused and throwing calls are counted too. A set
    // fail wins over accept.
    opened.push_back(target);
    if (fail) {
      throw std::runtime_error("xdg-open is missing");
    }
    return accept;
  }
  std::vector<std::string> opened;
  bool accept = true;
  bool fail = false;
};

TEST(DataFolderTest, OpensTheFolderAndReportsFailures) {
  test::TempDir dir;
  RecordingShell shell;
  std::vector<std::string> lines;
  set_line_sink([&](std::string_view line) { lines.emplace_back(line); });
  std::string folder = (dir.path() / "Pelorin").string();
  open_data_folder(shell, [&] { return folder; });
  shell.accept = false;
  open_data_folder(shell, [&] { return folder; });
  shell.fail = true;
  open_data_folder(shell, [&] { return folder; });
  set_line_sink({});
  EXPECT_EQ(shell.opened, (std::vector<std::string>{folder, folder, folder}));
  // Three calls give two messages: the accepted one prints nothing, the refused one names the
  // folder, and the throwing one passes on the exception's text.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Failed to open data directory: the desktop could not open " + folder,
                       "Failed to open data directory: xdg-open is missing"}));
}

}  // namespace
}  // namespace pelorin
