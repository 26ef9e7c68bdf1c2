// Serial port over the Win32 comm API: a synchronous handle whose read time-outs make ReadFile
// return as soon as bytes arrive or when the read time-out ends, and whose write time-out
// bounds WriteFile. A cancel from another thread ends a waiting WriteFile with
// CancelSynchronousIo on the writing thread.
#include "platform/serial_port.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <mutex>

#include "platform/line_framer.h"
#include "platform/port_health.h"
#include "platform/wide_text.h"
#include "platform/windows/win_handle.h"

namespace pelorin::platform {
namespace {

using windows::WinHandle;

constexpr DWORD READ_CHUNK_BYTES = 4096;
// The comm API has no wait that an event can end, so input is looked for at this pace.
constexpr DWORD INPUT_CHECK_MILLISECONDS = 5;
// How often a flush looks at the output queue.
constexpr DWORD FLUSH_CHECK_MILLISECONDS = 1;
// Start, 8 data and 1 stop bit.
constexpr double BITS_PER_BYTE = 10.0;
// WriteFile takes at most this much at a time, so that the comm write time-out (the bound plus
// one chunk's time at the line's rate) holds for every call.
constexpr DWORD WRITE_CHUNK_BYTES = 4096;
// A write may be just entering WriteFile when the cancel comes; it is tried again for this long.
constexpr double CANCEL_RETRY_SECONDS = 0.1;
constexpr DWORD CANCEL_RETRY_MILLISECONDS = 1;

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
      : _name(std::move(name)), _baud(baud), _read_timeout(read_timeout_seconds), _health(_name) {
    open_device();
  }

  std::size_t bytes_waiting() override {
    require_open();
    // The driver is read only while no whole line is held, so the bytes held stay bounded
    // and a flooding board is held back by the driver. One read is enough: a
    // driver that holds more than it takes gives a line cut at the limit.
    if (!_framer.has_line() && queued_bytes() > 0) {
      read_some();
    }
    return _framer.whole_line_bytes();
  }

  std::string read_line() override {
    require_open();
    return read_line_within(_framer, _read_timeout, now_seconds, [this](double remaining) {
      // With no time left the driver is still read when it holds bytes (ReadFile then returns
      // at once with them).
      const std::size_t before = _framer.pending_size();
      if (remaining > 0 || queued_bytes() > 0) {
        read_some();
      }
      return _framer.pending_size() != before;
    });
  }

  bool wait_for_input(double timeout_seconds) override {
    require_open();
    const double deadline = now_seconds() + timeout_seconds;
    // The start of a line held here is not counted as input: a board that pauses inside a
    // line is waited for until the line ends.
    while (!_framer.has_line()) {
      if (queued_bytes() > 0) {
        read_some();
        continue;
      }
      const double remaining = deadline - now_seconds();
      if (remaining <= 0) {
        return false;
      }
      const DWORD wait = std::min(milliseconds(remaining), INPUT_CHECK_MILLISECONDS);
      const std::array<HANDLE, 2> events{_wake.get(), _cancel.get()};
      const DWORD woken =
          WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE, wait);
      if (woken == WAIT_OBJECT_0 || woken == WAIT_OBJECT_0 + 1) {
        return false;
      }
    }
    return true;
  }

  void interrupt_wait() override { SetEvent(_wake.get()); }

  // The cancel event stays set: every wait from now on ends at once. A write in progress is
  // cancelled on its thread; one that is only about to call WriteFile is met on a later try,
  // and in the worst case its own time-out ends it.
  void cancel() override {
    _health.cancel();
    SetEvent(_cancel.get());
    const double give_up = now_seconds() + CANCEL_RETRY_SECONDS;
    while (now_seconds() < give_up) {
      {
        std::lock_guard lock(_writer_mutex);
        if (!_writing || (_writer.valid() && CancelSynchronousIo(_writer.get()))) {
          return;
        }
      }
      Sleep(CANCEL_RETRY_MILLISECONDS);
    }
  }

  // The comm write time-out bounds each WriteFile; a write that it cuts short is a board that
  // does not take data.
  void write(std::string_view bytes) override {
    require_open();
    WritingScope writing(*this);
    while (!bytes.empty()) {
      require_open();
      const DWORD chunk =
          static_cast<DWORD>(std::min<std::size_t>(bytes.size(), WRITE_CHUNK_BYTES));
      DWORD written = 0;
      if (!WriteFile(_port.get(), bytes.data(), chunk, &written, nullptr)) {
        const DWORD error = GetLastError();
        require_open();  // a cancelled write reads as a stopping host
        SetLastError(error);
        throw_lost("could not write to the port");
      }
      if (written < chunk) {
        require_open();  // cut short by a cancel
        _health.fail_write_timeout();
      }
      bytes.remove_prefix(written);
    }
  }

  // Waits until the driver's output queue is empty; FlushFileBuffers would wait without a
  // bound for a device that takes no data.
  void flush() override {
    require_open();
    const double deadline = now_seconds() + WRITE_TIMEOUT_SECONDS;
    for (;;) {
      DWORD errors = 0;
      COMSTAT status{};
      if (!ClearCommError(_port.get(), &errors, &status)) {
        throw_lost("could not flush the port");
      }
      if (status.cbOutQue == 0) {
        return;
      }
      if (now_seconds() >= deadline) {
        _health.fail_flush_timeout();
      }
      WaitForSingleObject(_cancel.get(), FLUSH_CHECK_MILLISECONDS);
      require_open();
    }
  }

  bool is_open() const override { return _port.valid(); }

  void close() override {
    _port.reset();
    _framer.clear();
  }

  const std::string& name() const override { return _name; }

 private:
  // Marks the calling thread as the one in WriteFile, so that cancel() can reach it; the mark
  // is taken away under the lock, so a cancel never hits the thread's later I/O.
  class WritingScope {
   public:
    explicit WritingScope(WindowsSerialPort& port) : _port(port) {
      std::lock_guard lock(_port._writer_mutex);
      const DWORD thread = GetCurrentThreadId();
      if (thread != _port._writer_id || !_port._writer.valid()) {
        _port._writer.reset(OpenThread(THREAD_TERMINATE, FALSE, thread));
        _port._writer_id = thread;
      }
      _port._writing = true;
    }
    WritingScope(const WritingScope&) = delete;
    WritingScope& operator=(const WritingScope&) = delete;
    ~WritingScope() {
      std::lock_guard lock(_port._writer_mutex);
      _port._writing = false;
    }

   private:
    WindowsSerialPort& _port;
  };

  void open_device() {
    if (_baud <= 0) {
      throw SerialOpenError("could not open port " + _name + ": unsupported baud rate " +
                            std::to_string(_baud));
    }
    WinHandle port(CreateFileW(device_path(_name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr));
    if (!port.valid()) {
      throw_open_failure(GetLastError());
    }
    configure(port.get());
    _wake = new_event(false);
    _cancel = new_event(true);
    _port = std::move(port);
  }

  WinHandle new_event(bool manual_reset) const {
    WinHandle event(CreateEventW(nullptr, manual_reset ? TRUE : FALSE, FALSE, nullptr));
    if (!event.valid()) {
      throw_open_failure(GetLastError());
    }
    return event;
  }

  [[noreturn]] void throw_open_failure(DWORD error) const {
    throw SerialOpenError(open_failure_text(_name, error));
  }

  void configure(HANDLE port) const {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port, &dcb)) {
      throw_open_failure(GetLastError());
    }
    dcb.BaudRate = static_cast<DWORD>(_baud);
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
      throw_open_failure(GetLastError());
    }
    // ReadFile returns at once with what is there, waits up to the constant for a first byte,
    // and never blocks longer than that. WriteFile ends after the bound plus a chunk's time at
    // the line's rate.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = std::max<DWORD>(1, milliseconds(_read_timeout));
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant =
        milliseconds(WRITE_TIMEOUT_SECONDS + WRITE_CHUNK_BYTES * BITS_PER_BYTE / _baud);
    if (!SetCommTimeouts(port, &timeouts)) {
      throw_open_failure(GetLastError());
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
    _framer.append(std::string_view(buffer.data(), got));
  }

  void require_open() const { _health.require_usable(is_open()); }

  [[noreturn]] void throw_lost(const std::string& what) const {
    throw SerialError(what + " " + _name + ": " + windows::error_text(GetLastError()));
  }

  std::string _name;
  int _baud;
  double _read_timeout;
  WinHandle _port;
  // interrupt_wait() sets _wake (auto-reset); cancel() sets _cancel, which stays set.
  WinHandle _wake;
  WinHandle _cancel;
  // The thread in WriteFile, for cancel().
  std::mutex _writer_mutex;
  WinHandle _writer;
  DWORD _writer_id = 0;
  bool _writing = false;
  PortHealth _health;
  // Bytes read from the driver and not yet handed out as a line: whole lines and the start of
  // the next one.
  LineFramer _framer;
};

}  // namespace

std::unique_ptr<SerialPort> open_serial_port(const std::string& name, int baud,
                                             double read_timeout_seconds) {
  return std::make_unique<WindowsSerialPort>(name, baud, read_timeout_seconds);
}

}  // namespace pelorin::platform
