/*
 * Wraps the body so that the new thread turns stop signals away and takes its name first.
 */
#include "common/named_thread.h"

#include "common/thread_name.h"

namespace pelorin {

std::thread start_named_thread(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)] {
    platform::keep_stop_signals_from_current_thread();
    platform::set_current_thread_name(name);
    body();
  });
}

}  // namespace pelorin
