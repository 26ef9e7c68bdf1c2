#pragma once

#include "common/event.h"
#include "listener/link/session_deps.h"
#include "platform/serial_port.h"

namespace pelorin {

inline constexpr double STAT_INTERVAL_SECONDS = 0.5;
inline constexpr double TEMPS_INTERVAL_SECONDS = 1.0;
inline constexpr double TIME_INTERVAL_SECONDS = 0.5;
inline constexpr double WEATHER_INTERVAL_SECONDS = 30.0;
inline constexpr double WEATHER_RETRY_SECONDS = 1.0;
inline constexpr double MEDIA_INTERVAL_SECONDS = 1.0;
inline constexpr double VOLUME_POLL_INTERVAL_SECONDS = 0.2;
inline constexpr double HEARTBEAT_INTERVAL_SECONDS = 2.0;
// A pass ends by waiting this long on the port (SerialPort::wait_for_input), which returns
// early when the board sends or a command is queued. The loop never sleeps on the clock, so a
// test port that advances a ManualClock in its wait drives the loop without real sleeping.
inline constexpr double PASS_WAIT_SECONDS = 0.010;

// Drives one connected board until the port fails (the failure propagates) or one of the
// events is found set (returns). Neither opens nor closes the port.
void run_session(platform::SerialPort& ser, const SessionDeps& deps,
                 const Event* stop_event = nullptr, const Event* reconnect_event = nullptr);

}  // namespace pelorin
