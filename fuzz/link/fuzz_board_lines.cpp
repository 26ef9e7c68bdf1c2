// Arbitrary bytes from the board: the real ports' line framing, decoding and command dispatch,
// through a whole session on a driven clock with fakes behind it (the fake port cuts lines with
// the same platform::LineFramer). Nothing may crash, hang or grow unbounded.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/event.h"
#include "common/line_printer.h"
#include "fakes/fake_roles.h"
#include "fakes/fake_serial_port.h"
#include "listener/link/device_session.h"
#include "listener/link/protocol.h"
#include "listener/link/session_loop.h"
#include "platform/line_framer.h"

namespace {

constexpr double START = 1000.0;
// Longest driven session per input, so an input can never make the run endless.
constexpr double MAX_SESSION_SECONDS = 120.0;

void run_whole_session(const std::string& bytes) {
  using namespace pelorin;
  auto clock = std::make_shared<ManualClock>(START);
  fakes::FakeSerialPort port(*clock);
  fakes::FakeWorld world;
  world.weather->line = "WEATHER:Fuzz|1.0";
  world.media->state = MediaState{1, 1.0, 10.0, "t", "a"};
  world.media->cover = std::string(300, 'C');
  // The first byte spreads the input over time, so pieces also arrive far apart.
  const std::size_t piece = bytes.empty() ? 1 : 1 + static_cast<unsigned char>(bytes[0]) % 64;
  double at = START;
  for (std::size_t i = 0; i < bytes.size(); i += piece) {
    port.board_sends(bytes.substr(i, piece), at);
    at += 0.005 * static_cast<double>((static_cast<unsigned char>(bytes[i]) % 8));
  }
  const double last = at;
  Event stop;
  port.on_wait = [&](double now) {
    // The host's output is dropped as it goes, so it cannot pile up.
    port.writes.clear();
    if ((now > last && port.bytes_waiting() == 0) || now > START + MAX_SESSION_SECONDS) {
      stop.set();
    }
  };
  SessionDeps deps = world.deps();
  deps.clock = clock;
  run_session(port, deps, &stop);
}

// The lines as the real ports cut them, straight into the command dispatch.
void dispatch_lines(const std::string& bytes) {
  using namespace pelorin;
  ManualClock clock;
  fakes::FakeSerialPort port(clock);
  fakes::FakeWorld world;
  DeviceSession session(port, world.deps());
  platform::LineFramer framer;
  framer.append(bytes);
  const auto now = [] { return 0.0; };
  const auto nothing_more = [](double) { return false; };
  while (framer.has_line()) {
    const std::string line = platform::read_line_within(framer, 0.0, now, nothing_more);
    try {
      session.handle_command(protocol::decode_board_line(line));
    } catch (const CommandError&) {
      // An invalid volume is the one failure a board line may cause.
    }
    port.writes.clear();
  }
  protocol::parse_integer(bytes);
  protocol::colon_field(bytes);
  protocol::equals_field(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    pelorin::set_line_sink([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  dispatch_lines(bytes);
  run_whole_session(bytes);
  return 0;
}
