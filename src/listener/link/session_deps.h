#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/clock.h"
#include "common/command_queue.h"
#include "listener/link/device_event.h"
#include "listener/roles/session_roles.h"
#include "platform/shell.h"

namespace pelorin {

using ClientVersionCallback = std::function<void(const std::string& version)>;
using EventCallback = std::function<void(DeviceEventKind kind, const DeviceEventValue& value)>;

// The collaborators handed to a session. The first six are required: a session built without
// one of them fails construction. The rest are optional.
struct SessionDeps {
  std::shared_ptr<KeyboardRole> keyboard;
  std::shared_ptr<VolumeRole> volume;
  std::shared_ptr<ResourcesRole> resources;
  std::shared_ptr<SamplerRole> sampler;
  std::shared_ptr<SystemInfoRole> system_info;
  std::shared_ptr<WeatherRole> weather;

  std::shared_ptr<MediaRole> media;  // absent: a NullMediaSampler stands in
  ClientVersionCallback client_version_callback;
  std::shared_ptr<CommandQueue> command_queue;
  EventCallback event_callback;
  // Called after the answer to the board's REQ:INIT (its boot or reset): the device settings go
  // out again.
  std::function<void()> board_init_callback;

  // Seams: the clock the loop schedules with, and the desktop shell for the website and mail
  // commands. Absent: the real ones.
  std::shared_ptr<Clock> clock;
  std::shared_ptr<platform::Shell> shell;
};

}  // namespace pelorin
