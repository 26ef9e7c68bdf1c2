#pragma once

#include <string>

namespace pelorin::platform {

// Names the calling thread with the OS thread-name call (cut to the OS limit).
void set_current_thread_name(const std::string& name);

}  // namespace pelorin::platform
