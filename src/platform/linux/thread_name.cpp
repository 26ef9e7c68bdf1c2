/*
 * Sets the name and the signal mask of the calling thread; other running threads are not touched.
 */
#include "common/thread_name.h"

#include <pthread.h>

#include <csignal>

namespace pelorin::platform {

void set_current_thread_name(const std::string& name) {
  // Linux thread names hold at most 15 bytes.
  const std::string cut = name.substr(0, 15);
  // A name over the limit would be refused whole, not shortened, hence the cut.
  pthread_setname_np(pthread_self(), cut.c_str());
}

// Threads created by this one afterwards inherit the mask, so signals sent to the process go to a
// thread that leaves them unblocked.
void keep_stop_signals_from_current_thread() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
}

}  // namespace pelorin::platform
