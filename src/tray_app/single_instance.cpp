/*
 * Asks the platform for the named claim, prints the lines it reports, and treats an exception as
 * being first, so a failed claim does not stop the start.
 */
#include "tray_app/single_instance.h"

#include <exception>

#include "common/line_printer.h"

namespace pelorin {

std::pair<bool, std::unique_ptr<platform::InstanceGuard>> acquire_single_instance_mutex(
    const std::string& mutex_name) {
  try {
    platform::InstanceClaim claim = platform::claim_single_instance(mutex_name);
    for (const std::string& line : claim.refused) {
      print_line(line);
    }
    return {claim.first, std::move(claim.guard)};
  } catch (const std::exception&) {
    return {true, nullptr};
  }
}

}  // namespace pelorin
