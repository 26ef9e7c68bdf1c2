#pragma once

#include "common/event.h"
#include "listener/link/session_deps.h"
#include "listener/link/streams.h"
#include "platform/serial_port.h"

namespace pelorin {

// A pass ends by waiting on the port (SerialPort::wait_for_input) until the next send is due,
// which returns early when the board sends, a command is queued, the sampler publishes a
// process snapshot, the audio system tells of a volume change or the media sampler of a new
// now-playing state. Only while the process stream is on and the sampler cannot tell of new
// snapshots does the wait last this long at most. The loop never sleeps on the clock, so a test
// port that advances a ManualClock in its wait drives the loop without real sleeping.
inline constexpr double PASS_WAIT_SECONDS = 0.010;
// A new process snapshot that comes this close before the loop's wait ends anyway does not end
// it: the table goes out in that pass, so one wake-up serves both.
inline constexpr double SNAPSHOT_WITH_NEXT_PASS_SECONDS = 0.1;
// Board input handled in one pass, at most: a flood of lines must not hold off the heartbeat and
// the streams.
inline constexpr double INPUT_BUDGET_SECONDS = 0.05;
// A board answers the greeting at once; silence this long means a wrong port or a stuck board.
inline constexpr double NO_ANSWER_WARNING_SECONDS = 5.0;

// Drives one connected board until the port fails (the failure propagates) or one of the
// events is found set (returns). Setting an event also cancels the port, so that a write that
// waits on a board that no longer reads ends at once. Neither opens nor closes the port.
void run_session(platform::SerialPort& ser, const SessionDeps& deps,
                 const Event* stop_event = nullptr, const Event* reconnect_event = nullptr);

}  // namespace pelorin
