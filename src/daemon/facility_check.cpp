/*
 * Builds the platform's table of named probes and runs such a table in order. Building it only
 * stores lambdas; a backend is created when ensure_packages calls its probe, and is dropped when
 * that probe returns. A probe reports a reason text, or an empty optional when the facility is
 * usable, and the required flag decides whether a reason ends the pass or only prints a notice.
 */
#include "daemon/facility_check.h"

#include <exception>

#include "common/line_printer.h"
#include "common/trace.h"
#include "platform/audio_endpoint.h"
#include "platform/backend_names.h"
#include "platform/hardware_sensors.h"
#include "platform/media_session.h"
#include "platform/serial_port.h"
#include "platform/system_counters.h"
#include "platform/system_info.h"

namespace pelorin {
namespace {

// Runs a probe step; a failure becomes the reason.
std::optional<std::string> failure_of(const std::function<void()>& step) {
  try {
    step();
    return std::nullopt;
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
}

}  // namespace

std::vector<Facility> platform_facilities() {
  const platform::BackendNames& names = platform::backend_names();
  return {
      {std::string(names.port_listing), true,
       [] { return failure_of([] { platform::make_port_enumerator()->list_ports(); }); }},
      {std::string(names.counters), true,
       [] {
         // Both reads share one step, so if memory_percent throws, cpu_percent is not called and
         // the first error is the reason.
         return failure_of([] {
           auto counters = platform::make_system_counters();
           counters->memory_percent();
           counters->cpu_percent();
         });
       }},
      {std::string(names.gpu_enumeration), false,
       []() -> std::optional<std::string> {
         auto gpus = platform::make_gpu_enumerator();
         // A null backend is tested before failure_of, because calling through a null pointer is
         // not an exception it could catch.
         if (gpus == nullptr) {
           return "not built for this platform";
         }
         return failure_of([&gpus] { gpus->gpu_names(); });
       }},
      {std::string(names.sensors), false,
       []() -> std::optional<std::string> {
         auto computer = platform::make_sensor_computer();
         if (computer == nullptr) {
           return "no sensor library on this platform";
         }
         // A library that opens is there, chips or not; the sensor diagnosis that follows
         // tells what it could read.
         std::optional<std::string> reason = failure_of([&computer] { computer->open(); });
         // Reached even when open throws, since failure_of has already turned the exception into a
         // reason.
         computer->close();
         return reason;
       }},
      {std::string(names.media), false,
       [] { return failure_of([] { platform::request_media_session_manager(); }); }},
      {std::string(names.audio), false,
       [] { return failure_of([] { platform::acquire_default_audio_endpoint()->get_level(); }); }},
  };
}

void ensure_packages(const std::vector<Facility>& facilities) {
  for (const auto& facility : facilities) {
    std::optional<std::string> reason;
    // Covers what a probe throws outside failure_of, such as an error from make_gpu_enumerator, so
    // an optional facility still cannot stop the start.
    try {
      reason = facility.probe();
    } catch (const std::exception& error) {
      reason = std::string(error.what());
    }
    if (!reason) {
      continue;
    }
    if (facility.required) {
      // Later entries stay unprobed; with required ones first, no optional notice is printed
      // before this error.
      throw MissingFacility("Cannot start: the required " + facility.name + " is not available (" +
                            *reason + ").");
    }
    trace(facility.name + ": " + *reason);
    print_line("Continuing without optional package " + facility.name + ".");
    print_line("");
  }
}

}  // namespace pelorin
