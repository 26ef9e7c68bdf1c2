#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin::platform {

// A write or flush that the port cannot finish within this time, plus the time the bytes need
// at the line's rate, fails: a board that has stopped reading is a lost port, not a host that
// waits for good.
inline constexpr double WRITE_TIMEOUT_SECONDS = 2.0;

// A lost or unusable port: open failures, hang-ups, I/O errors.
class SerialError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A port that could not be opened (absent, busy, no access): it was never the session's port,
// so callers report it as a failed open, not as a lost link.
class SerialOpenError : public SerialError {
 public:
  using SerialError::SerialError;
};

// One serial port as the enumerator lists it; any text but the device may be absent.
struct PortInfo {
  std::string device;
  std::optional<std::string> description;
  std::optional<std::string> manufacturer;
  std::optional<std::string> hwid;
  // Whether the port sits on USB, where the enumerator can tell: a USB board is never behind
  // a built-in UART.
  std::optional<bool> usb = std::nullopt;
};

// An open serial port. Used from one thread at a time, except interrupt_wait() and cancel(),
// which any thread may call.
class SerialPort {
 public:
  virtual ~SerialPort() = default;
  // Only whole lines count: a line ends with "\n", or is cut at MAX_LINE_BYTES (line_framer.h).
  // The start of a line that has not ended is held, across read time-outs, until its rest
  // comes, so a board that pauses inside a line is still read as one line.
  //
  // Takes in what the port received and gives the bytes of the whole lines not yet read;
  // above 0 exactly when read_line() has a line at once.
  virtual std::size_t bytes_waiting() = 0;
  // The next whole line, bytes up to and including its "\n"; when none has ended within the
  // read time-out, "" (what came of the next line stays held).
  virtual std::string read_line() = 0;
  // Waits up to timeout_seconds for a whole line; true when one is waiting. Returns early
  // (false) after interrupt_wait().
  virtual bool wait_for_input(double timeout_seconds) = 0;
  virtual void interrupt_wait() = 0;
  // For a host that is stopping: ends a waiting write or wait at once, and from then on every
  // call but close() throws SerialError.
  virtual void cancel() = 0;
  // Blocks until the port has taken all the bytes; throws SerialError when it has not within
  // WRITE_TIMEOUT_SECONDS plus the bytes' time at the line's rate.
  virtual void write(std::string_view bytes) = 0;
  // Waits until written bytes have left the port, at most WRITE_TIMEOUT_SECONDS (then throws
  // SerialError).
  virtual void flush() = 0;
  virtual bool is_open() const = 0;
  virtual void close() = 0;
  virtual const std::string& name() const = 0;
};

// Opens a port by name (a device path; symlinks and pseudo-terminals are ports too) at the
// given baud rate, 8N1, no flow control, DTR and RTS released, with the given read time-out.
// Every failure to open throws SerialOpenError, "could not open port {name}: {reason}".
std::unique_ptr<SerialPort> open_serial_port(const std::string& name, int baud,
                                             double read_timeout_seconds);

// Lists the serial ports present.
class PortEnumerator {
 public:
  virtual ~PortEnumerator() = default;
  virtual std::vector<PortInfo> list_ports() = 0;
};

std::unique_ptr<PortEnumerator> make_port_enumerator();

}  // namespace pelorin::platform
