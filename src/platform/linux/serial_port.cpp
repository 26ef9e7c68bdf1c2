// Serial port over termios and poll. Works on USB-serial adapters and on pseudo-terminals
// (which have no modem lines), and tells a hung-up tty apart from a quiet one.
#include "platform/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/line_framer.h"
#include "platform/port_health.h"

namespace pelorin::platform {
namespace {

constexpr std::size_t READ_CHUNK_BYTES = 4096;
// How often a flush looks at the output queue; a line at the link's rate leaves in a few ms.
constexpr int FLUSH_CHECK_MILLISECONDS = 1;
// Start, 8 data and 1 stop bit.
constexpr double BITS_PER_BYTE = 10.0;

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

speed_t baud_constant(int baud) {
  switch (baud) {
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    case 460800:
      return B460800;
    case 500000:
      return B500000;
    case 576000:
      return B576000;
    case 921600:
      return B921600;
    case 1000000:
      return B1000000;
    case 1500000:
      return B1500000;
    case 2000000:
      return B2000000;
    default:
      return B0;
  }
}

// Milliseconds for poll(), rounded up so a short wait never becomes a busy loop.
int poll_milliseconds(double seconds) {
  if (seconds <= 0) {
    return 0;
  }
  const double ms = std::ceil(seconds * 1000.0);
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Owns a descriptor. A tty made exclusive gives the claim up before it is closed: on a
// pseudo-terminal the flag outlives the close while the other end stays open, and every later
// open by a normal user would fail as busy.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : _fd(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }
  int get() const { return _fd; }
  // TIOCEXCL: later opens by anyone but root fail with EBUSY. False (errno set) when refused;
  // a descriptor that is no tty counts as made exclusive, as there is nothing to claim.
  bool make_exclusive() {
    if (::ioctl(_fd, TIOCEXCL) == 0) {
      _exclusive = true;
      return true;
    }
    return errno == ENOTTY || errno == EINVAL;
  }
  void reset(int fd = -1) {
    if (_fd >= 0) {
      if (_exclusive) {
        ::ioctl(_fd, TIOCNXCL);
      }
      ::close(_fd);
    }
    _fd = fd;
    _exclusive = false;
  }
  // Hands the descriptor (and its exclusive claim) to another owner.
  void take(FileDescriptor& other) {
    reset(other._fd);
    _exclusive = other._exclusive;
    other._fd = -1;
    other._exclusive = false;
  }

 private:
  int _fd;
  bool _exclusive = false;
};

// The processes this user may look into that have the device open, as "name (pid N)".
std::vector<std::string> port_holders(const std::string& device) {
  namespace fs = std::filesystem;
  std::vector<std::string> holders;
  std::error_code error;
  for (const auto& process : fs::directory_iterator("/proc", error)) {
    const std::string pid = process.path().filename().string();
    if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0]))) {
      continue;
    }
    std::error_code fd_error;
    for (const auto& fd : fs::directory_iterator(process.path() / "fd", fd_error)) {
      std::error_code link_error;
      if (fs::read_symlink(fd.path(), link_error) == device) {
        std::string name;
        std::getline(std::ifstream(process.path() / "comm"), name);
        holders.push_back((name.empty() ? std::string("a program") : name) + " (pid " + pid + ")");
        break;
      }
    }
  }
  return holders;
}

// Why a port is busy: who holds it when that can be seen. An exclusive claim (EBUSY) may also
// be left behind by a program that ended while the tty stayed open, so only a held lock
// (EWOULDBLOCK) is sure to be another program.
std::string busy_reason(const std::string& device, int error) {
  const auto holders = port_holders(device);
  if (!holders.empty()) {
    std::string text = " (held by ";
    for (std::size_t i = 0; i < holders.size(); ++i) {
      text += (i > 0 ? ", " : "") + holders[i];
    }
    return text + ")";
  }
  if (error == EWOULDBLOCK) {
    return " (another program holds the port)";
  }
  return " (the port is claimed for exclusive use by a program that this user cannot see, or "
         "one that has ended; replugging the board frees it)";
}

std::string open_failure_text(const std::string& name, const std::string& device, int error) {
  std::string text = "could not open port " + name + ": " + errno_text(error);
  if (error == EACCES || error == EPERM) {
    text +=
        " (the user may not use serial ports; add it to the 'dialout' group with "
        "'sudo usermod -aG dialout $USER' and log in again)";
  } else if (error == EBUSY || error == EWOULDBLOCK) {
    text += busy_reason(device.empty() ? name : device, error);
  }
  return text;
}

class LinuxSerialPort : public SerialPort {
 public:
  LinuxSerialPort(std::string name, int baud, double read_timeout_seconds)
      : _name(std::move(name)), _baud(baud), _read_timeout(read_timeout_seconds), _health(_name) {
    open_device();
  }

  std::size_t bytes_waiting() override {
    require_open();
    // The tty is read only while no whole line is held, so the bytes held stay bounded and a
    // flooding board is held back by the tty. One read is enough: a tty that
    // holds more than it takes gives a line cut at the limit.
    if (!_framer.has_line()) {
      int count = 0;
      if (::ioctl(_fd.get(), FIONREAD, &count) != 0) {
        throw_lost("could not count waiting bytes");
      }
      if (count > 0) {
        read_available();
      }
    }
    return _framer.whole_line_bytes();
  }

  std::string read_line() override {
    require_open();
    return read_line_within(_framer, _read_timeout, now_seconds, [this](double remaining) {
      // With no time left the tty is still looked at, so a line that has just ended is taken.
      // (A raw tty reads 0 bytes when empty, so a read waits for poll's word.)
      pollfd pfd{_fd.get(), POLLIN, 0};
      const int ready = ::poll(&pfd, 1, poll_milliseconds(remaining));
      if (ready < 0 && errno != EINTR) {
        throw_lost("could not wait for the port");
      }
      return ready > 0 && read_available() > 0;
    });
  }

  bool wait_for_input(double timeout_seconds) override {
    require_open();
    const double deadline = now_seconds() + timeout_seconds;
    std::array<pollfd, 3> fds{
        {{_fd.get(), POLLIN, 0}, {_wake.get(), POLLIN, 0}, {_cancel.get(), POLLIN, 0}}};
    // The start of a line held here does not make the tty readable again, so a board that
    // pauses inside a line is waited for, not looked at in a busy loop.
    while (!_framer.has_line()) {
      const double remaining = deadline - now_seconds();
      const int ready = ::poll(fds.data(), fds.size(), poll_milliseconds(remaining));
      if (ready < 0 && errno != EINTR) {
        throw_lost("could not wait for the port");
      }
      if (_health.cancelled()) {
        return false;  // the next call fails
      }
      if (ready < 0) {
        continue;
      }
      if (ready == 0) {
        return false;
      }
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(_wake.get(), &count, sizeof count);
        return false;
      }
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
        // A read tells data from a hang-up: a hung-up tty reads 0 bytes or fails with EIO.
        if (read_available() == 0 && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL))) {
          throw SerialError("port " + _name + " hung up");
        }
      }
    }
    return true;
  }

  void interrupt_wait() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(_wake.get(), &one, sizeof one);
  }

  void cancel() override {
    _health.cancel();
    // Never drained: every wait from now on ends at once.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(_cancel.get(), &one, sizeof one);
  }

  void write(std::string_view bytes) override {
    require_open();
    const double deadline = now_seconds() + WRITE_TIMEOUT_SECONDS +
                            static_cast<double>(bytes.size()) * BITS_PER_BYTE / _baud;
    while (!bytes.empty()) {
      const ssize_t n = ::write(_fd.get(), bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        wait_writable(deadline);
        continue;
      }
      throw_lost("could not write to the port");
    }
  }

  // Waits until the driver's output queue is empty, which tcdrain() does without any bound: a
  // USB device that stops taking data (a CDC board that no longer reads) would hold it for
  // good. What the adapter's own FIFO still holds leaves within a millisecond at the link's
  // rate, as there is no flow control. On a pseudo-terminal the queue is always empty.
  void flush() override {
    require_open();
    const double deadline = now_seconds() + WRITE_TIMEOUT_SECONDS;
    for (;;) {
      int queued = 0;
      if (::ioctl(_fd.get(), TIOCOUTQ, &queued) != 0) {
        throw_lost("could not flush the port");
      }
      if (queued <= 0) {
        return;
      }
      if (now_seconds() >= deadline) {
        _health.fail_flush_timeout();
      }
      pollfd cancel{_cancel.get(), POLLIN, 0};
      ::poll(&cancel, 1, FLUSH_CHECK_MILLISECONDS);
      require_open();
    }
  }

  bool is_open() const override { return _fd.get() >= 0; }

  void close() override {
    _fd.reset();
    _framer.clear();
  }

  const std::string& name() const override { return _name; }

 private:
  void open_device() {
    const speed_t speed = baud_constant(_baud);
    if (speed == B0) {
      throw SerialOpenError("could not open port " + _name + ": unsupported baud rate " +
                            std::to_string(_baud));
    }
    // Symlinks such as /dev/serial/by-id/... name the same tty.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(_name.c_str(), nullptr),
                                                         &std::free);
    if (!resolved) {
      throw_open_failure(errno);
    }
    const std::string device = resolved.get();
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      throw_open_failure(errno, device);
    }
    FileDescriptor owned(fd);
    release_modem_lines(fd);
    // TIOCEXCL does not stop root; an advisory lock keeps two Pelorin instances apart too. The
    // lock comes first, so a refused open never touches the holder's exclusive claim.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !owned.make_exclusive()) {
      const int error = errno;
      owned.reset();
      throw_open_failure(error, device);
    }
    configure(fd, speed);
    _wake.reset(new_event_fd());
    _cancel.reset(new_event_fd());
    _fd.take(owned);
  }

  int new_event_fd() const {
    const int event = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (event < 0) {
      throw_open_failure(errno);
    }
    return event;
  }

  [[noreturn]] void throw_open_failure(int error, const std::string& device = {}) const {
    throw SerialOpenError(open_failure_text(_name, device, error));
  }

  // The board's auto-reset circuit resets the chip while RTS is asserted alone, so RTS goes
  // low first. Pseudo-terminals have no modem lines and refuse the call.
  void release_modem_lines(int fd) const {
    for (int line : {TIOCM_RTS, TIOCM_DTR}) {
      if (::ioctl(fd, TIOCMBIC, &line) != 0 && errno != ENOTTY && errno != EINVAL) {
        throw_open_failure(errno);
      }
    }
  }

  void configure(int fd, speed_t speed) const {
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
      throw_open_failure(errno);
    }
    ::cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
      throw_open_failure(errno);
    }
    // Whatever the tty held from before this session is stale.
    ::tcflush(fd, TCIFLUSH);
  }

  void require_open() const { _health.require_usable(is_open()); }

  [[noreturn]] void throw_lost(const std::string& what) const {
    throw SerialError(what + " " + _name + ": " + errno_text(errno));
  }

  // Appends what the tty holds now to the pending bytes; the count taken. A hang-up throws.
  std::size_t read_available() {
    std::array<char, READ_CHUNK_BYTES> buffer{};
    const ssize_t n = ::read(_fd.get(), buffer.data(), buffer.size());
    if (n > 0) {
      _framer.append(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      return static_cast<std::size_t>(n);
    }
    if (n == 0) {
      throw SerialError("port " + _name + " hung up");
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      return 0;
    }
    throw_lost("could not read from the port");
  }

  // Waits for room in the tty's output buffer until the write's deadline; only a cancel ends
  // the wait early (an interrupt_wait() is kept for the next wait for input).
  void wait_writable(double deadline) {
    const double remaining = deadline - now_seconds();
    if (remaining <= 0) {
      _health.fail_write_timeout();
    }
    std::array<pollfd, 2> fds{{{_fd.get(), POLLOUT, 0}, {_cancel.get(), POLLIN, 0}}};
    const int ready = ::poll(fds.data(), fds.size(), poll_milliseconds(remaining));
    if (ready < 0 && errno != EINTR) {
      throw_lost("could not wait for the port");
    }
    require_open();
    if (ready == 0) {
      _health.fail_write_timeout();
    }
    const short revents = fds[0].revents;
    if (ready > 0 && (revents & (POLLHUP | POLLERR | POLLNVAL)) && !(revents & POLLOUT)) {
      throw SerialError("port " + _name + " hung up");
    }
  }

  std::string _name;
  int _baud;
  double _read_timeout;
  FileDescriptor _fd;
  // interrupt_wait() signals _wake, which the next wait for input drains; cancel() signals
  // _cancel, which stays signalled.
  FileDescriptor _wake;
  FileDescriptor _cancel;
  PortHealth _health;
  // Bytes read from the tty and not yet handed out as a line: whole lines and the start of the
  // next one.
  LineFramer _framer;
};

}  // namespace

std::unique_ptr<SerialPort> open_serial_port(const std::string& name, int baud,
                                             double read_timeout_seconds) {
  return std::make_unique<LinuxSerialPort>(name, baud, read_timeout_seconds);
}

}  // namespace pelorin::platform
