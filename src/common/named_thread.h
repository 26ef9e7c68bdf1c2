#pragma once

#include <functional>
#include <string>
#include <thread>

namespace pelorin {

// Starts a thread that carries the given name (visible in debuggers, top -H, /proc).
std::thread start_named_thread(std::string name, std::function<void()> body);

}  // namespace pelorin
