#pragma once

#include <string>
#include <vector>

namespace pelorin::platform {

// Where libpulse would find a server, read from the environment when made: the address that
// PULSE_SERVER or a client.conf names, otherwise the native sockets (PULSE_RUNTIME_PATH,
// $XDG_RUNTIME_DIR/pulse, the system-wide one). Waits until a server may be there, so that a
// host without one sleeps instead of trying again and again.
class PulseServerWatch {
 public:
  PulseServerWatch();
  ~PulseServerWatch();
  PulseServerWatch(const PulseServerWatch&) = delete;
  PulseServerWatch& operator=(const PulseServerWatch&) = delete;

  // False when no server can answer now: no address is configured and no native socket exists.
  bool reachable() const;

  // Returns when a server may have come: one of the sockets was made (inotify on the folder
  // that will hold it, or on the nearest folder that exists), or retry_seconds have passed
  // where the watch cannot tell (a configured address, a socket that is there but did not
  // answer), or cancel() was called.
  void wait(double retry_seconds);

  // From any thread: ends the current wait and every later one at once.
  void cancel();

 private:
  bool _any_socket() const;
  // Adds a watch for each socket's folder, or its nearest existing ancestor; false if none.
  bool _watch_folders(int inotify) const;

  bool _configured = false;           // a server address that only libpulse can try
  std::vector<std::string> _sockets;  // the native sockets, when nothing is configured
  int _cancel_fd = -1;                // an eventfd, readable once cancelled
};

}  // namespace pelorin::platform
