#pragma once

#include <functional>
#include <string>
#include <thread>

namespace pelorin {

// Starts a thread that carries the given name (visible in debuggers, top -H, /proc). Ctrl-C and
// SIGTERM go to the main thread, never to it.
std::thread start_named_thread(std::string name, std::function<void()> body);

}  // namespace pelorin
