/*
 * Keeps one settings map behind a mutex: readers get copies, and changes are made under the lock.
 * Saving holds a second mutex and works on a copy, so a slow disk write does not block readers.
 */
#include "config_mgr/shared_config.h"

namespace pelorin {

SharedConfig::SharedConfig(Config initial, SaveFunction save)
    : _config(std::move(initial)), _save(save ? std::move(save) : SaveFunction(&save_config)) {}

std::shared_ptr<SharedConfig> SharedConfig::load(SaveFunction save) {
  Config initial;
  try {
    initial = load_config();
  } catch (const std::exception&) {
    initial = default_config();
  }
  return std::make_shared<SharedConfig>(std::move(initial), std::move(save));
}

Config SharedConfig::snapshot() const {
  std::lock_guard lock(_mutex);
  return _config;
}

std::optional<Config> SharedConfig::get(const std::string& key) const {
  std::lock_guard lock(_mutex);
  if (!_config.is_object()) {
    return std::nullopt;
  }
  const auto found = _config.find(key);
  if (found == _config.end()) {
    return std::nullopt;
  }
  return *found;
}

void SharedConfig::set(const std::string& key, Config value) {
  std::lock_guard lock(_mutex);
  _config[key] = std::move(value);
}

void SharedConfig::update(const std::function<void(Config&)>& change) {
  // The mutex is not recursive, so the change must not call back into this object.
  std::lock_guard lock(_mutex);
  change(_config);
}

bool SharedConfig::save() {
  std::lock_guard save_lock(_save_mutex);
  return _save(snapshot());
}

bool SharedConfig::set_and_save(const std::string& key, Config value) {
  set(key, std::move(value));
  return save();
}

bool SharedConfig::save_changed(const std::function<void(Config&)>& change) {
  std::lock_guard save_lock(_save_mutex);
  Config copy = snapshot();
  change(copy);
  if (!_save(copy)) {
    return false;
  }
  // Runs the change a second time, on the shared map, which keeps keys set by other threads during
  // the save; the change must therefore be repeatable.
  update(change);
  return true;
}

}  // namespace pelorin
