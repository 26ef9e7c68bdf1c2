/*
 * Builds the task's XML by joining fixed text with the command and user, both escaped first so
 * that they cannot break the markup.
 */
#include "platform/windows/task_definition.h"

namespace pelorin::platform::windows {

// Works character by character in one pass, so an ampersand it writes is not escaped again: R&D
// becomes R&amp;D. Other characters pass unchanged.
std::wstring xml_escaped(const std::wstring& text) {
  std::wstring out;
  out.reserve(text.size());
  for (const wchar_t c : text) {
    switch (c) {
      case L'&':
        out += L"&amp;";
        break;
      case L'<':
        out += L"&lt;";
        break;
      case L'>':
        out += L"&gt;";
        break;
      case L'"':
        out += L"&quot;";
        break;
      case L'\'':
        out += L"&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The command becomes the whole Command element and no arguments element is written, so it must be
// a program path alone.
std::wstring logon_task_xml(const std::wstring& command, const std::wstring& user) {
  // An empty user leaves the element out of both the trigger and the principal.
  const std::wstring user_element =
      user.empty() ? std::wstring() : L"<UserId>" + xml_escaped(user) + L"</UserId>";
  // The declaration names UTF-16, so the text must be stored in that encoding. The Actions context
  // must match the principal's id.
  return L"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n"
         L"<Task version=\"1.2\" "
         L"xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\r\n"
         L"  <RegistrationInfo><Description>Starts Pelorin at logon.</Description>"
         L"</RegistrationInfo>\r\n"
         L"  <Triggers><LogonTrigger><Enabled>true</Enabled>" +
         user_element +
         L"</LogonTrigger></Triggers>\r\n"
         L"  <Principals><Principal id=\"Author\">" +
         user_element +
         L"<LogonType>InteractiveToken</LogonType><RunLevel>HighestAvailable</RunLevel>"
         L"</Principal></Principals>\r\n"
         L"  <Settings>\r\n"
         L"    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\r\n"
         L"    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\r\n"
         L"    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\r\n"
         L"    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\r\n"
         L"    <Enabled>true</Enabled>\r\n"
         L"  </Settings>\r\n"
         L"  <Actions Context=\"Author\"><Exec><Command>" +
         xml_escaped(command) +
         L"</Command></Exec></Actions>\r\n"
         L"</Task>\r\n";
}

}  // namespace pelorin::platform::windows
