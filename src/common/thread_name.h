#pragma once

#include <string>

// Declared in the ground so that common names its threads without including the layer above
// it; each platform backend defines these (platform/<os>/thread_name.cpp).
namespace pelorin::platform {

// Names the calling thread with the OS thread-name call (cut to the OS limit).
void set_current_thread_name(const std::string& name);

// Keeps Ctrl-C, SIGTERM and SIGHUP away from the calling thread and the threads it starts, so
// that the stop signals reach the main thread. A runtime that runs handlers late
// (ThreadSanitizer) can lose a signal given to a worker that is ending. Does nothing on Windows,
// where the console runs its Ctrl-C handler on a thread of its own.
void keep_stop_signals_from_current_thread();

}  // namespace pelorin::platform
