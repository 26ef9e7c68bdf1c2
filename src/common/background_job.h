#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "common/named_thread.h"
#include "common/one_shot.h"

namespace pelorin {
namespace background_job_detail {

// The body may take the slot's abandoned flag, to give up once nobody waits for it.
template <typename Body>
auto call(Body& body, const std::atomic<bool>& abandoned) {
  if constexpr (std::is_invocable_v<Body&, const std::atomic<bool>&>) {
    return body(abandoned);
  } else {
    return body();
  }
}

template <typename Body>
using Result = decltype(call(std::declval<Body&>(), std::declval<const std::atomic<bool>&>()));

// The body and what it holds are released before the result is delivered, so a waiter that
// sees the result sees a job that holds nothing any more.
template <typename Body>
void run(OneShot<Result<Body>>& slot, Body& stored) {
  std::optional<Body> body(std::move(stored));
  try {
    if constexpr (std::is_void_v<Result<Body>>) {
      call(*body, slot.abandoned_flag());
      body.reset();
      slot.set_value();
    } else {
      auto value = call(*body, slot.abandoned_flag());
      body.reset();
      slot.set_value(std::move(value));
    }
  } catch (...) {
    body.reset();
    slot.set_exception(std::current_exception());
  }
}

}  // namespace background_job_detail

// Runs body once on a detached thread of the given name and returns the slot that receives
// what it returns or throws. The thread owns the slot and the body, so the caller may stop
// waiting (wait_for, abandon) and go away at any time. Throws std::system_error when no thread
// can be started. The body must be copyable.
template <typename Body>
std::shared_ptr<OneShot<background_job_detail::Result<Body>>> start_background_job(std::string name,
                                                                                   Body body) {
  auto slot = std::make_shared<OneShot<background_job_detail::Result<Body>>>();
  start_named_thread(std::move(name), [slot, body = std::move(body)]() mutable {
    background_job_detail::run(*slot, body);
  }).detach();
  return slot;
}

}  // namespace pelorin
