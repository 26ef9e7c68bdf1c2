/*
 * Exercises the parts of the platform layer that touch the user's session: the single-instance
 * claim, paths beside the executable, autostart, HTTP requests and the shell. Autostart is checked
 * from outside, by reading the Run value and the task file directly instead of relying on the
 * registry object's own answer. That test changes logon settings, so it is skipped unless Wine is
 * detected; the XML of the task is also checked as plain text, which needs no registration. The
 * HTTP and shell tests cover failing requests only.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/autostart.h"
#include "platform/executable_path.h"
#include "platform/http_client.h"
#include "platform/resource_dir.h"
#include "platform/shell.h"
#include "platform/single_instance.h"
#include "platform/wide_text.h"
#include "platform/windows/task_definition.h"
#include "wine_check.h"

namespace pelorin::platform {
namespace {

TEST(WindowsSingleInstance, SecondClaimGivesWayUntilTheFirstEnds) {
  // The process id in the name keeps two test runs in the same session from claiming each other's
  // mutex.
  const std::string name = "Local\\Pelorin_Test_Mutex_" + std::to_string(GetCurrentProcessId());
  auto first = claim_single_instance(name);
  EXPECT_TRUE(first.first);
  ASSERT_NE(first.guard, nullptr);
  auto second = claim_single_instance(name);
  EXPECT_FALSE(second.first);
  EXPECT_EQ(second.guard, nullptr);
  // Ownership ends with the guard, so dropping it must free the name for the third claim. Without
  // this step the third claim would be refused like the second.
  first.guard.reset();
  auto third = claim_single_instance(name);
  EXPECT_TRUE(third.first);
}

TEST(WindowsPaths, ExecutableAndResourceDir) {
  const auto exe = current_executable_path();
  EXPECT_EQ(exe.filename().string(), "windows_platform_test.exe");
  EXPECT_EQ(resource_dir(), exe.parent_path());
}

// An empty result means that no usable string was read: the value is missing, has another type or
// doesn't fit the buffer. The size passed in counts bytes, not characters.
std::wstring run_value() {
  wchar_t data[1024] = {};
  DWORD size = sizeof data;
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                   L"Pelorin", RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS) {
    return {};
  }
  return data;
}

// Where Wine's Task Scheduler keeps a task's definition (Windows keeps it there too).
std::filesystem::path task_file() {
  wchar_t system[MAX_PATH] = {};
  GetSystemDirectoryW(system, MAX_PATH);
  return std::filesystem::path(system) / "tasks" / "Pelorin";
}

// Dropping the zero bytes turns the ASCII part of a UTF-16 file into plain text: "<" is stored as
// 3C 00 and becomes 3C. Characters outside ASCII don't survive this, so search the result for
// ASCII only. A file that can't be opened gives an empty string.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());  // UTF-16 as bytes
  return text;
}

TEST(WindowsAutostart, RegisterAndRemove) {
  if (!test::running_under_wine()) {
    GTEST_SKIP() << "changes the user's logon programs; run under Wine only";
  }
  auto registry = make_autostart_registry();
  // Clears whatever an earlier run left behind, so that the checks after registering can't pass on
  // an old task.
  registry->unregister();
  EXPECT_TRUE(run_value().empty());
  EXPECT_FALSE(std::filesystem::exists(task_file()));
  const auto exe = current_executable_path();
  registry->register_executable(exe, {});
  EXPECT_TRUE(registry->is_registered());
  // Wine's schtasks takes a task definition: the task is made, with the settings that keep it
  // running on battery and without a time limit, and no Run value is needed.
  ASSERT_TRUE(std::filesystem::exists(task_file()));
  const std::string task = file_text(task_file());
  // The "<" after the value belongs to the closing tag and pins down the whole value, so "PT0S"
  // can't match as the start of something longer.
  EXPECT_NE(task.find("<DisallowStartIfOnBatteries>false<"), std::string::npos) << task;
  EXPECT_NE(task.find("<StopIfGoingOnBatteries>false<"), std::string::npos) << task;
  EXPECT_NE(task.find("<ExecutionTimeLimit>PT0S<"), std::string::npos) << task;
  EXPECT_TRUE(run_value().empty());
  registry->unregister();
  EXPECT_FALSE(std::filesystem::exists(task_file()));
  EXPECT_TRUE(run_value().empty());
  // Wine's "schtasks /Query" answers 0 for any task name, so is_registered() stays true
  // there whatever the state; the task file and the Run value above are what can be checked.
  EXPECT_STREQ(autostart_menu_label(), "Start with Windows");
  EXPECT_STREQ(autostart_failure_text(), "Failed to set autostart in registry: ");
}

TEST(WindowsAutostart, TaskDefinitionRunsTheQuotedTargetAtThisUsersLogon) {
  const std::wstring xml =
      windows::logon_task_xml(L"\"C:\\Tools & <More>\\pelorin.exe\"", L"PC\\d'Arc");
  // Each fragment is searched for separately, so their order in the document is not checked. The
  // user and command fragments show the escaping: the apostrophe in d'Arc becomes &apos; and the
  // ampersand in the path becomes &amp;.
  for (const std::wstring part :
       {L"encoding=\"UTF-16\"",
        L"<LogonTrigger><Enabled>true</Enabled><UserId>PC\\d&apos;Arc</UserId>",
        L"<RunLevel>HighestAvailable</RunLevel>",
        L"<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>",
        L"<StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>",
        L"<ExecutionTimeLimit>PT0S</ExecutionTimeLimit>",
        L"<Command>&quot;C:\\Tools &amp; &lt;More&gt;\\pelorin.exe&quot;</Command>"}) {
    EXPECT_NE(xml.find(part), std::wstring::npos) << windows::narrow(part);
  }
  // Without a known user the trigger is any user's logon.
  EXPECT_NE(windows::logon_task_xml(L"x", L"").find(L"<LogonTrigger><Enabled>true</Enabled></"),
            std::wstring::npos);
}

TEST(WindowsHttp, FailuresAreHttpErrors) {
  auto client = make_http_client();
  // Three different ways to fail: a scheme that isn't HTTP, text that isn't a URL, and a loopback
  // port where no server is expected to listen. Callers must see the same exception type for each.
  const std::vector<std::string> urls{"ftp://example.invalid/", "not a url",
                                      "http://127.0.0.1:1/refused"};
  for (const auto& url : urls) {
    HttpRequest request;
    request.url = url;
    request.timeout_seconds = 5;
    EXPECT_THROW(client->get(request), HttpError) << url;
  }
  HttpRequest private_ca;
  private_ca.url = "https://127.0.0.1:1/";
  // This request names a CA file and also goes to a port without a server, so the test fixes the
  // type of the exception but not which of the two causes it.
  private_ca.ca_file = "ca.pem";
  EXPECT_THROW(client->get(private_ca), HttpError);
}

TEST(WindowsShell, EmptyTargetIsRefused) {
  EXPECT_FALSE(make_shell()->open(""));
}

}  // namespace
}  // namespace pelorin::platform
