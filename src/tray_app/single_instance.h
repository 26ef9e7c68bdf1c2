#pragma once

#include <memory>
#include <string>
#include <utility>

#include "platform/single_instance.h"

namespace pelorin {

inline constexpr const char* SINGLE_INSTANCE_NAME = "Local\\Pelorin_SingleInstance_Mutex";

// Whether this is the first instance of the user's session, and the guard to hold while the
// program runs (absent when the claim failed: the program then runs as the first instance).
std::pair<bool, std::unique_ptr<platform::InstanceGuard>> acquire_single_instance_mutex(
    const std::string& mutex_name = SINGLE_INSTANCE_NAME);

}  // namespace pelorin
