#pragma once

#include <string>

namespace pelorin::platform::windows {

// The Task Scheduler definition of the logon task: a logon trigger for `user` (any user when
// empty), the highest run level, and settings that let it start and keep running on battery
// with no execution time limit (a task made by schtasks' options alone has neither).
std::wstring logon_task_xml(const std::wstring& command, const std::wstring& user);

// Text made safe for an XML element's content.
std::wstring xml_escaped(const std::wstring& text);

}  // namespace pelorin::platform::windows
