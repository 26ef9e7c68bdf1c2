// The Windows tray's command line: --help and --version answer and end, anything else is a
// usage error with status 2, and no argument starts the tray.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tray_app/win32/win32_command_line.h"
#include "version.h"

namespace pelorin {
namespace {

TEST(Win32TrayCommandLine, HelpVersionAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> exit_status;
    std::string out_has;  // empty: nothing on standard output
    bool err_expected;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt, "", false},
      {{"--help"}, 0, "--version", false},
      {{"-h"}, 0, "Usage", false},
      {{"--version"}, 0, std::string("pelorin ") + HOST_VERSION, false},
      {{"--bogus"}, WIN32_USAGE_ERROR_STATUS, "", true},
      {{"extra"}, WIN32_USAGE_ERROR_STATUS, "", true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> texts = {"pelorin.exe"};
    texts.insert(texts.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    std::string shown;
    for (std::string& text : texts) {
      argv.push_back(text.data());
      shown += text + " ";
    }
    SCOPED_TRACE(shown);
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(parse_win32_tray_command_line(static_cast<int>(argv.size()), argv.data(), out, err),
              c.exit_status);
    if (c.out_has.empty()) {
      EXPECT_EQ(out.str(), "");
    } else {
      EXPECT_NE(out.str().find(c.out_has), std::string::npos) << out.str();
    }
    EXPECT_EQ(!err.str().empty(), c.err_expected) << err.str();
  }
}

}  // namespace
}  // namespace pelorin
