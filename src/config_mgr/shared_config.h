#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config_mgr/config_store.h"

namespace pelorin {

// The one settings map of a running program, shared by the tray's threads and the weather
// sampler. Every access takes one lock; saves are serialised, and each writes the map as it is
// at the moment of the save.
class SharedConfig {
 public:
  using SaveFunction = std::function<bool(const Config&)>;

  // The save function defaults to save_config.
  explicit SharedConfig(Config initial, SaveFunction save = {});
  // A map loaded with load_config (the defaults when that fails).
  static std::shared_ptr<SharedConfig> load(SaveFunction save = {});

  Config snapshot() const;
  // The value stored under the key, absent when the key is missing.
  std::optional<Config> get(const std::string& key) const;
  void set(const std::string& key, Config value);
  // Runs the change on the map under the lock.
  void update(const std::function<void(Config&)>& change);

  // Saves the whole map; the result of the save function.
  bool save();
  // Sets the key and saves the map.
  bool set_and_save(const std::string& key, Config value);
  // Saves a copy of the map with the change made, and only when that succeeded makes the same
  // change in the shared map. Returns whether it was saved.
  bool save_changed(const std::function<void(Config&)>& change);

 private:
  mutable std::mutex _mutex;
  std::mutex _save_mutex;  // taken before _mutex, never the other way round
  Config _config;
  SaveFunction _save;
};

}  // namespace pelorin
