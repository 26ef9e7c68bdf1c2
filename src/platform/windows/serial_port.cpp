// Serial port over the Win32 comm API: a synchronous handle whose read time-outs make ReadFile
// return as soon as bytes arrive or when the read time-out ends.
#include "platform/serial_port.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>

#include "platform/windows/wide_text.h"
#include "platform/windows/win_handle.h"

namespace pelorin::platform {
namespace {

using windows::WinHandle;

constexpr std::size_t MAX_LINE_BYTES = 4096;
constexpr DWORD READ_CHUNK_BYTES = 4096;
// The comm API has no wait that an event can end, so input is looked for at this pace.
constexpr DWORD INPUT_CHECK_MILLISECONDS = 5;

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

DWORD milliseconds(double seconds) {
  if (seconds <= 0) {
    return 0;
  }
  const double ms = std::ceil(seconds * 1000.0);
  return ms >= static_cast<double>(MAXDWORD - 1) ? MAXDWORD - 1 : static_cast<DWORD>(ms);
}

// "COM5" and "com12" become \\.\COM5 and \\.\COM12 (needed from COM10 on); a name that is
// already a device path stays as it is.
std::wstring device_path(const std::string& name) {
  if (name.rfind("\\\\.\\", 0) == 0) {
    return windows::widen(name);
  }
  return L"\\\\.\\" + windows::widen(name);
}

std::string open_failure_text(const std::string& name, DWORD error) {
  std::string text = "could not open port " + name + ": " + windows::error_text(error);
  if (error == ERROR_ACCESS_DENIED) {
    text += " (another program holds the port)";
  }
  return text;
}

class WindowsSerialPort : public SerialPort {
 public:
  WindowsSerialPort(std::string name, int baud, double read_timeout_seconds)
      : _name(std::move(name)), _read_timeout(read_timeout_seconds) {
    open_device(baud);
  }

  std::size_t bytes_waiting() override {
    require_open();
    return _pending.size() + queued_bytes();
  }

  std::string read_line() override {
    require_open();
    const double deadline = now_seconds() + _read_timeout;
    for (;;) {
      if (auto line = take_line()) {
        return *line;
      }
      const double remaining = deadline - now_seconds();
      if (remaining <= 0) {
        return take_all();
      }
      read_some();
    }
  }

  bool wait_for_input(double timeout_seconds) override {
    require_open();
    if (!_pending.empty()) {
      return true;
    }
    const double deadline = now_seconds() + timeout_seconds;
    for (;;) {
      if (queued_bytes() > 0) {
        return true;
      }
      const double remaining = deadline - now_seconds();
      if (remaining <= 0) {
        return false;
      }
      const DWORD wait = std::min(milliseconds(remaining), INPUT_CHECK_MILLISECONDS);
      if (WaitForSingleObject(_wake.get(), wait) == WAIT_OBJECT_0) {
        return false;
      }
    }
  }

  void interrupt_wait() override { SetEvent(_wake.get()); }

  void cancel() override {
    _cancelled = true;
    SetEvent(_wake.get());
  }

  void write(std::string_view bytes) override {
    require_open();
    while (!bytes.empty()) {
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
      DWORD written = 0;
      if (!WriteFile(_port.get(), bytes.data(), chunk, &written, nullptr)) {
        throw_lost("could not write to the port");
      }
      if (written == 0) {
        throw SerialError("could not write to the port " + _name + ": it took no bytes");
      }
      bytes.remove_prefix(written);
    }
  }

  void flush() override {
    require_open();
    if (!FlushFileBuffers(_port.get())) {
      throw_lost("could not flush the port");
    }
  }

  bool is_open() const override { return _port.valid(); }

  void close() override {
    _port.reset();
    _pending.clear();
  }

  const std::string& name() const override { return _name; }

 private:
  void open_device(int baud) {
    if (baud <= 0) {
      throw SerialError("could not open port " + _name + ": unsupported baud rate " +
                        std::to_string(baud));
    }
    WinHandle port(CreateFileW(device_path(_name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr));
    if (!port.valid()) {
      throw SerialError(open_failure_text(_name, GetLastError()));
    }
    configure(port.get(), baud);
    WinHandle wake(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!wake.valid()) {
      throw SerialError(open_failure_text(_name, GetLastError()));
    }
    _wake = std::move(wake);
    _port = std::move(port);
  }

  void configure(HANDLE port, int baud) const {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port, &dcb)) {
      throw SerialError(open_failure_text(_name, GetLastError()));
    }
    dcb.BaudRate = static_cast<DWORD>(baud);
    dcb.fBinary = TRUE;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.fParity = FALSE;
    dcb.StopBits = ONESTOPBIT;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    // Both lines released: on the board they drive the chip's reset and boot pins.
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    if (!SetCommState(port, &dcb)) {
      throw SerialError(open_failure_text(_name, GetLastError()));
    }
    // ReadFile returns at once with what is there, waits up to the constant for a first byte,
    // and never blocks longer than that.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = std::max<DWORD>(1, milliseconds(_read_timeout));
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = 0;
    if (!SetCommTimeouts(port, &timeouts)) {
      throw SerialError(open_failure_text(_name, GetLastError()));
    }
    // Whatever the driver held from before this session is stale.
    PurgeComm(port, PURGE_RXCLEAR | PURGE_RXABORT);
  }

  std::size_t queued_bytes() {
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(_port.get(), &errors, &status)) {
      throw_lost("could not count waiting bytes");
    }
    return status.cbInQue;
  }

  // One ReadFile, bounded by the comm time-outs (at most the read time-out).
  void read_some() {
    std::array<char, READ_CHUNK_BYTES> buffer{};
    DWORD got = 0;
    if (!ReadFile(_port.get(), buffer.data(), READ_CHUNK_BYTES, &got, nullptr)) {
      throw_lost("could not read from the port");
    }
    _pending.append(buffer.data(), got);
  }

  void require_open() const {
    if (!is_open()) {
      throw SerialError("port " + _name + " is not open");
    }
    if (_cancelled) {
      throw SerialError("port " + _name + " was closed: the host is stopping");
    }
  }

  [[noreturn]] void throw_lost(const std::string& what) const {
    throw SerialError(what + " " + _name + ": " + windows::error_text(GetLastError()));
  }

  std::optional<std::string> take_line() {
    const std::size_t end = _pending.find('\n');
    if (end != std::string::npos && end < MAX_LINE_BYTES) {
      std::string line = _pending.substr(0, end + 1);
      _pending.erase(0, end + 1);
      return line;
    }
    if (_pending.size() >= MAX_LINE_BYTES) {
      std::string line = _pending.substr(0, MAX_LINE_BYTES);
      _pending.erase(0, MAX_LINE_BYTES);
      return line;
    }
    return std::nullopt;
  }

  std::string take_all() {
    std::string all;
    all.swap(_pending);
    return all;
  }

  std::string _name;
  double _read_timeout;
  WinHandle _port;
  WinHandle _wake;
  std::atomic<bool> _cancelled{false};
  std::string _pending;
};

}  // namespace

std::unique_ptr<SerialPort> open_serial_port(const std::string& name, int baud,
                                             double read_timeout_seconds) {
  return std::make_unique<WindowsSerialPort>(name, baud, read_timeout_seconds);
}

}  // namespace pelorin::platform
