#pragma once

#include <functional>
#include <string>
#include <vector>

#include "listener/link/supervisor.h"
#include "platform/serial_port.h"

namespace pelorin {

// The console daemon's lines for the supervisor's status changes: a lost link with the ports
// present when the chosen one is not and the coming wait, other failures as listener errors,
// and the stop.
class DaemonStatusLines : public SupervisorHooks {
 public:
  using ListPorts = std::function<std::vector<platform::PortInfo>()>;

  // list_ports absent: the ports present on this machine.
  explicit DaemonStatusLines(ListPorts list_ports = {});

  void on_lost(const LostAttempt& lost) override;
  void on_listing_failed(const std::string& failure) override;
  void on_listing_restored() override;
  void on_suspended() override;
  void on_resumed() override;
  void on_stopping() override;

 private:
  void _tell_absent_port(const std::string& port);

  ListPorts _list_ports;
};

}  // namespace pelorin
