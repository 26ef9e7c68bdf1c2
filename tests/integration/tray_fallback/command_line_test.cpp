// Which arguments go to Qt and which are Pelorin's own, before Qt starts.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tray_app/qt/command_line.h"

namespace pelorin {
namespace {

TEST(TrayCommandLineTest, QtOptionsGoToQtAndTheRestIsChecked) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> to_qt;  // after the program name
    std::optional<int> exit_status;
  };
  const std::vector<Case> cases = {
      {{}, {}, std::nullopt},
      {{"-platform", "offscreen"}, {"-platform", "offscreen"}, std::nullopt},
      {{"--platform", "xcb", "-display", ":1"},
       {"--platform", "xcb", "-display", ":1"},
       std::nullopt},
      {{"-style=fusion", "-reverse"}, {"-style=fusion", "-reverse"}, std::nullopt},
      // The value of a Qt option is Qt's, even when it looks like an option.
      {{"-qwindowtitle", "--bogus"}, {"-qwindowtitle", "--bogus"}, std::nullopt},
      {{"-platform", "offscreen", "--bogus"}, {"-platform", "offscreen"}, USAGE_ERROR_STATUS},
      {{"-reverse=1"}, {}, USAGE_ERROR_STATUS},  // a flag takes no value
      {{"-plat", "xcb"}, {}, USAGE_ERROR_STATUS},
      {{"--version", "-platform", "xcb"}, {"-platform", "xcb"}, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> texts = {"pelorin"};
    texts.insert(texts.end(), c.args.begin(), c.args.end());
    std::string shown;
    std::vector<char*> argv;
    for (std::string& text : texts) {
      argv.push_back(text.data());
      shown += text + " ";
    }
    SCOPED_TRACE(shown);
    std::ostringstream out;
    std::ostringstream err;
    const TrayCommandLine parsed =
        parse_tray_command_line(static_cast<int>(argv.size()), argv.data(), out, err);
    EXPECT_EQ(parsed.exit_status, c.exit_status) << err.str();
    std::vector<std::string> to_qt;
    for (char* arg : parsed.qt_arguments) {
      to_qt.emplace_back(arg);
    }
    ASSERT_FALSE(to_qt.empty());
    EXPECT_EQ(to_qt.front(), "pelorin");
    to_qt.erase(to_qt.begin());
    EXPECT_EQ(to_qt, c.to_qt);
    EXPECT_EQ(err.str().empty(), c.exit_status.value_or(0) == 0) << err.str();
  }
}

}  // namespace
}  // namespace pelorin
