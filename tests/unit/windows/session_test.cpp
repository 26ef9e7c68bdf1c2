/*
 * Checks the Windows platform layer against the running system: instance claims by name, paths,
 * the logon entry in the registry, HTTP errors and the shell. The tests share no state and can run
 * in any order. The autostart test writes to the current user's registry, so it is skipped outside
 * Wine.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/autostart.h"
#include "platform/executable_path.h"
#include "platform/http_client.h"
#include "platform/resource_dir.h"
#include "platform/shell.h"
#include "platform/single_instance.h"
#include "wine_check.h"

namespace pelorin::platform {
namespace {

TEST(WindowsSingleInstance, SecondClaimGivesWayUntilTheFirstEnds) {
  // The process id in the name keeps two test programs running at the same time from claiming each
  // other's name.
  const std::string name = "Local\\Pelorin_Test_Mutex_" + std::to_string(GetCurrentProcessId());
  auto first = claim_single_instance(name);
  EXPECT_TRUE(first.first);
  ASSERT_NE(first.guard, nullptr);
  auto second = claim_single_instance(name);
  EXPECT_FALSE(second.first);
  EXPECT_EQ(second.guard, nullptr);
  // Dropping the guard gives up the claim, which is why the third call is first again.
  first.guard.reset();
  auto third = claim_single_instance(name);
  EXPECT_TRUE(third.first);
}

TEST(WindowsPaths, ExecutableAndResourceDir) {
  const auto exe = current_executable_path();
  EXPECT_EQ(exe.filename().string(), "windows_platform_test.exe");
  EXPECT_EQ(resource_dir(), exe.parent_path());
}

std::wstring run_value() {
  wchar_t data[1024] = {};
  DWORD size = sizeof data;
  // A missing value, a type other than REG_SZ and text too long for the buffer all come back as an
  // empty string. The size is in bytes: 2048 for 1024 characters.
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                   L"Pelorin", RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS) {
    return {};
  }
  return data;
}

TEST(WindowsAutostart, RegisterAndRemove) {
  if (!test::running_under_wine()) {
    GTEST_SKIP() << "changes the user's logon programs; run under Wine only";
  }
  auto registry = make_autostart_registry();
  // Removes an entry left by an earlier run, so that the checks start from a known state.
  registry->unregister();
  EXPECT_TRUE(run_value().empty());
  const auto exe = current_executable_path();
  registry->register_executable(exe, {});
  EXPECT_TRUE(registry->is_registered());
  // Wine's schtasks cannot create tasks, so the Run value holds the quoted path.
  EXPECT_EQ(run_value(), L"\"" + exe.wstring() + L"\"");
  registry->unregister();
  EXPECT_TRUE(run_value().empty());
  // Wine's "schtasks /Query" answers 0 for any task name, so is_registered() stays true
  // there whatever the state; the Run value above is what can be checked.
  EXPECT_STREQ(autostart_menu_label(), "Start with Windows");
}

TEST(WindowsHttp, FailuresAreHttpErrors) {
  auto client = make_http_client();
  // An unsupported scheme, text that is no URL and a connection to local port 1 must all surface
  // as the same exception type.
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
  private_ca.ca_file = "ca.pem";
  EXPECT_THROW(client->get(private_ca), HttpError);
}

TEST(WindowsShell, EmptyTargetIsRefused) {
  EXPECT_FALSE(make_shell()->open(""));
}

}  // namespace
}  // namespace pelorin::platform
