#pragma once

#include <optional>
#include <string>
#include <vector>

namespace pelorin::platform::windows {

// Quotes one argument the way the C runtime's command-line parser splits it again.
std::wstring quote_argument(const std::wstring& argument);

// Runs a program with an argument list, without a console window and with its output
// discarded, and waits for it. The exit code, or absent when it could not be started.
std::optional<unsigned long> run_hidden(const std::wstring& program,
                                        const std::vector<std::wstring>& arguments);

}  // namespace pelorin::platform::windows
