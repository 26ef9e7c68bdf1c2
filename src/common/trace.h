#pragma once

#include <atomic>
#include <string_view>

namespace pelorin {

// Verbose logging switch; set once by the console daemon's --verbose before any session.
extern std::atomic<bool> VERBOSE;

// Prints the message as one line only while VERBOSE is on.
void trace(std::string_view message);

}  // namespace pelorin
