#include "platform/thread_name.h"

#include <pthread.h>

namespace pelorin::platform {

void set_current_thread_name(const std::string& name) {
  // Linux thread names hold at most 15 bytes.
  const std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace pelorin::platform
