/*
 * Checks the text conversions, the thread name and the child process helpers against exact
 * expected values. Text cases are written as UTF-8 bytes, so the results don't depend on the
 * encoding of the source. The thread name is read back through the system's own function, and
 * child processes are checked both by the quoting of single arguments and by really running one.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "common/thread_name.h"
#include "platform/unicode.h"
#include "platform/wide_text.h"
#include "platform/windows/child_process.h"

namespace pelorin::platform {
namespace {

TEST(WindowsUnicode, NfkdDecomposesCompatibilityForms) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"plain", "plain"},
      {"\xEF\xAC\x81", "fi"},     // U+FB01 ligature
      {"\xC3\xA9", "e\xCC\x81"},  // é -> e + combining acute
      {"\xE2\x91\xA0", "1"},      // circled one
      {"ab\xFF"
       "cd",
       "abcd"},  // invalid byte dropped
      {"", ""},
      {"\xF0\x9F\x8E\xB5", "\xF0\x9F\x8E\xB5"},  // outside the BMP, unchanged
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nfkd(c.input), c.expected) << c.input;
  }
}

TEST(WindowsUnicode, WideRoundTrip) {
  // The literal is split because a hex escape takes in every hex digit that follows: "\x9F"
  // directly before "e" would be read as one longer escape.
  const std::string text =
      "Gr\xC3\xBC\xC3\x9F"
      "e \xF0\x9F\x8E\xB5";
  EXPECT_EQ(windows::narrow(windows::widen(text)), text);
  EXPECT_EQ(windows::widen("").size(), 0u);
}

TEST(WindowsThreadName, NameIsReadBack) {
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  // Looked up at run time because older Windows versions lack this function; linking to it
  // directly would keep the whole test program from starting there.
  auto get = reinterpret_cast<GetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (!get) {
    GTEST_SKIP() << "this system has no GetThreadDescription";
  }
  set_current_thread_name("SerialDaemon");
  PWSTR name = nullptr;
  ASSERT_TRUE(SUCCEEDED(get(GetCurrentThread(), &name)));
  EXPECT_EQ(std::wstring(name), L"SerialDaemon");
  // GetThreadDescription allocates the string, and the caller has to free it with LocalFree.
  LocalFree(name);
}

TEST(WindowsChildProcess, ArgumentsAreQuotedForTheRuntimeParser) {
  struct Case {
    std::wstring argument;
    std::wstring quoted;
  };
  // Backslashes are doubled only before a quote. The one ending "a b\" would otherwise escape the
  // closing quote, while "end\" needs no quotes and stays as it is. In the last case the backslash
  // becomes two and the inner quote gets one of its own, three in all.
  const std::vector<Case> cases{
      {L"/Query", L"/Query"},
      {L"", L"\"\""},
      {L"two words", L"\"two words\""},
      {L"\"C:\\Program Files\\Pelorin\\pelorin.exe\"",
       L"\"\\\"C:\\Program Files\\Pelorin\\pelorin.exe\\\"\""},
      {L"end\\", L"end\\"},
      {L"a b\\", L"\"a b\\\\\""},
      {L"x\\\"y", L"\"x\\\\\\\"y\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windows::quote_argument(c.argument), c.quoted);
  }
}

TEST(WindowsChildProcess, ExitCodeOfAHiddenChild) {
  wchar_t system[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
  const std::wstring cmd = std::wstring(system) + L"\\cmd.exe";
  const auto code = windows::run_hidden(cmd, {L"/c", L"exit 7"});
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 7u);
  // A program that can't be started gives no value at all, which keeps it apart from a child that
  // ran and returned an error code.
  EXPECT_FALSE(windows::run_hidden(L"C:\\no\\such\\program.exe", {}).has_value());
}

}  // namespace
}  // namespace pelorin::platform
