// Port arrivals on Linux: tty "add" messages over netlink (from udev, or from the kernel where
// no udev daemon runs), and for a named port an inotify watch of its path, since a by-id link,
// a pty symlink or a node made without udev shows no udev message of its own.
#include "platform/linux/port_monitor_linux.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "common/named_thread.h"
#include "common/trace.h"
#include "platform/linux/port_monitor_path_watch.h"

namespace pelorin::platform {
namespace {

// One thread waits on the stop eventfd, the path watch and the netlink socket, and runs the
// callback itself. Once it has started, _path and _netlink belong to it alone. The monitor must
// not be destroyed from inside the callback, as the thread would then join itself.
class LinuxPortMonitor : public PortMonitor {
 public:
  LinuxPortMonitor(int stop_fd, std::unique_ptr<PathWatch> path,
                   std::unique_ptr<NetlinkTtyArrivals> netlink, PortArrivalCallback on_arrival)
      : _stop_fd(stop_fd),
        _path(std::move(path)),
        _netlink(std::move(netlink)),
        _on_arrival(std::move(on_arrival)) {
    // Started in the body, when the members that _run reads are already set.
    _thread = start_named_thread("PortMonitor", [this] { _run(); });
  }

  ~LinuxPortMonitor() override {
    // An eventfd takes writes of exactly eight bytes. The count is not read back, so the
    // descriptor stays readable until the thread sees it.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(_stop_fd, &one, sizeof one);
    // Waits for a callback in progress, and keeps the descriptor open for as long as poll may use
    // it.
    _thread.join();
    ::close(_stop_fd);
  }

  LinuxPortMonitor(const LinuxPortMonitor&) = delete;
  LinuxPortMonitor& operator=(const LinuxPortMonitor&) = delete;

 private:
  void _run() {
    for (;;) {
      // poll ignores a negative descriptor and leaves its revents at 0, so an absent source needs
      // no case of its own. The array is rebuilt each round because _netlink may have been
      // dropped.
      std::array<pollfd, 3> fds{{{_stop_fd, POLLIN, 0},
                                 {_path ? _path->fd() : -1, POLLIN, 0},
                                 {_netlink ? _netlink->fd() : -1, POLLIN, 0}}};
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        trace(std::string("Port monitor stopped: poll failed: ") + std::strerror(errno));
        return;
      }
      // Stop comes first: arrivals waiting in the same round are not reported.
      if (fds[0].revents != 0) {
        return;
      }
      std::vector<std::string> arrived;
      if (fds[1].revents != 0 && _path->read_events()) {
        arrived.push_back(_path->path());
      }
      if (fds[2].revents != 0) {
        for (auto& device : _netlink->read_arrivals()) {
          // A watched /dev/ttyACM0 can show up in both sources in one round and is reported once.
          // Names are compared as text, so a by-id link and its node count as two arrivals.
          if (std::find(arrived.begin(), arrived.end(), device) == arrived.end()) {
            arrived.push_back(std::move(device));
          }
        }
        if (fds[2].revents & (POLLERR | POLLNVAL)) {
          // A socket that only reports errors would wake this loop for good.
          trace("Port monitor: the " + _netlink->source_name() + " device events failed");
          _netlink.reset();
        }
      }
      for (const auto& device : arrived) {
        _notify(device);
      }
    }
  }

  void _notify(const std::string& device) {
    // An exception that left the thread function would end the process.
    try {
      _on_arrival(device);
    } catch (const std::exception& error) {
      trace("Port monitor: handling the arrival of " + device + " failed: " + error.what());
    }
  }

  int _stop_fd;
  std::unique_ptr<PathWatch> _path;
  std::unique_ptr<NetlinkTtyArrivals> _netlink;
  PortArrivalCallback _on_arrival;
  std::thread _thread;
};

}  // namespace

// One working source is enough: a failure of the other is traced and the monitor runs without it.
// Returns null when neither could be set up, or when the eventfd or the thread fails.
std::unique_ptr<PortMonitor> make_linux_port_monitor(const std::string& watched_port,
                                                     PortArrivalCallback on_arrival,
                                                     DeviceEventSource source) {
  std::unique_ptr<PathWatch> path;
  if (!watched_port.empty()) {
    try {
      path = std::make_unique<PathWatch>(watched_port);
    } catch (const std::exception& error) {
      trace("Port monitor: cannot watch " + watched_port + ": " + error.what());
    }
  }
  std::unique_ptr<NetlinkTtyArrivals> netlink;
  if (source != DeviceEventSource::none) {
    try {
      netlink = std::make_unique<NetlinkTtyArrivals>(source);
    } catch (const std::exception& error) {
      trace(std::string("Port monitor: no device events: ") + error.what());
    }
  }
  if (!path && !netlink) {
    return nullptr;
  }
  const int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd < 0) {
    trace(std::string("Port monitor: eventfd failed: ") + std::strerror(errno));
    return nullptr;
  }
  // Composed before the moves below empty both pointers, and traced only once the thread runs, for
  // example "udev device events and changes of /dev/ttyACM0".
  std::string watching = netlink ? netlink->source_name() + " device events" : "";
  if (path) {
    watching += (watching.empty() ? "" : " and ") + std::string("changes of ") + watched_port;
  }
  try {
    auto monitor = std::make_unique<LinuxPortMonitor>(stop_fd, std::move(path), std::move(netlink),
                                                      std::move(on_arrival));
    trace("Port monitor: " + watching);
    return monitor;
  } catch (const std::exception& error) {
    ::close(stop_fd);
    trace(std::string("Port monitor: cannot start its thread: ") + error.what());
    return nullptr;
  }
}

std::unique_ptr<PortMonitor> make_port_monitor(const std::string& watched_port,
                                               PortArrivalCallback on_arrival) {
  return make_linux_port_monitor(watched_port, std::move(on_arrival), DeviceEventSource::automatic);
}

}  // namespace pelorin::platform
