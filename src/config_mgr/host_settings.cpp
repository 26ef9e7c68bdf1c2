/*
 * Reads the host's port and estimate_temps from the shared settings; a port of another kind, such
 * as the number 3, is not refused but becomes its JSON text "3".
 */
#include "config_mgr/host_settings.h"

#include "common/text.h"

namespace pelorin {

std::string stored_port(const SharedConfig& config) {
  const std::optional<Config> value = config.get("port");
  if (!value) {
    return "AUTO";
  }
  if (value->is_null()) {
    return "";
  }
  if (value->is_string()) {
    return value->get<std::string>();
  }
  return value->dump();
}

bool is_auto_port(std::string_view port) {
  return equals_ci(port, "AUTO");
}

bool stored_estimate_temps(const SharedConfig& config) {
  const std::optional<Config> value = config.get("estimate_temps");
  return value && config_truth(*value);
}

}  // namespace pelorin
