#pragma once

#include <string>
#include <string_view>

#include "config_mgr/shared_config.h"

namespace pelorin {

// The host's own settings as both programs read them.

// The stored port as text: the key's default "AUTO" when missing, the empty text (no port) for
// null, and other kinds in their JSON form.
std::string stored_port(const SharedConfig& config);
// True for "AUTO" in any case: the port is found by automatic detection.
bool is_auto_port(std::string_view port);
// The stored estimate_temps as a truth value; false when missing.
bool stored_estimate_temps(const SharedConfig& config);

}  // namespace pelorin
