#pragma once

#include <atomic>
#include <string>
#include <utility>

namespace pelorin::platform {

// Whether an open serial port may still be used, with the failures every backend reports the
// same way. The port's user calls everything but cancel(), which any thread may call.
class PortHealth {
 public:
  explicit PortHealth(std::string port_name) : _name(std::move(port_name)) {}

  // Throws SerialError when the port is closed, lost for good or cancelled.
  void require_usable(bool open) const;

  void cancel() { _cancelled = true; }
  bool cancelled() const { return _cancelled; }

  // A write cut short leaves part of a line on the link and a board that does not read: the
  // port stays lost, so that the next access of any kind ends the session too.
  [[noreturn]] void fail_for_good(std::string failure);
  // The two ways a board that stopped reading shows; both are for good.
  [[noreturn]] void fail_write_timeout();
  [[noreturn]] void fail_flush_timeout();

 private:
  std::string _name;
  std::atomic<bool> _cancelled{false};
  std::string _failure;  // set once the port is lost for good
};

}  // namespace pelorin::platform
