#include "tray_app/pelorin_tray_app.h"

#include "version.h"

namespace pelorin {
namespace {

std::string client_version_from(const std::shared_ptr<SharedConfig>& config) {
  const std::optional<Config> value = config->get("last_client_version");
  if (!value) {
    return FIRMWARE_VERSION;
  }
  if (value->is_null()) {
    return "";
  }
  if (value->is_string()) {
    return value->get<std::string>();
  }
  return value->dump();
}

bool truth_of(const std::shared_ptr<SharedConfig>& config, const std::string& key) {
  const std::optional<Config> value = config->get(key);
  return value && config_truth(*value);
}

std::shared_ptr<SharedConfig> load(const TrayServices& services) {
  return services.load_config ? services.load_config() : SharedConfig::load();
}

}  // namespace

// The menu is given the connection before the connection is built: it only keeps the
// reference, and no menu is built before the constructor has ended.
PelorinTrayApp::PelorinTrayApp(TrayServices services)
    : _services(std::move(services)),
      _config(load(_services)),
      _settings(_config, _command_queue),
      _updates(_services, _state, _icon, [this] { return std::weak_ptr<void>(weak_from_this()); }),
      _events(_services, _config, _command_queue, _state, _settings, _icon, _updates),
      _menu(_services, _config, _command_queue,
            {_state, _settings, _icon, _events, _updates, _connection},
            [this] { return std::weak_ptr<void>(weak_from_this()); }),
      _connection(_services, _config, _command_queue, {_state, _icon, _settings, _events, _updates},
                  [this] { return std::weak_ptr<void>(weak_from_this()); }) {
  _state.set_demo_active(truth_of(_config, "demo_active"));
  _state.set_client_version(client_version_from(_config));
}

void PelorinTrayApp::run(TrayHost& host) {
  _connection.start();
  TrayIconSetup setup;
  setup.name = "Pelorin";
  setup.image = _services.icon_image(ConnectionState::connecting, "");
  setup.title = std::string("Pelorin v") + HOST_VERSION + " (Starting...)";
  setup.menu = [this] { return build_menu_items(); };
  try {
    host.run(setup, [this](const std::shared_ptr<TrayIcon>& icon) {
      attach_icon(icon);
      // An Exit that came before the icon existed (Ctrl-C during start-up) ends the loop too.
      if (_connection.stop_event().is_set()) {
        icon->stop();
      }
    });
  } catch (...) {
    on_exit();
    throw;
  }
  // However the loop ended, the supervisor ends too; its session sees the events within one
  // pass, and its end steps stop the samplers.
  _connection.stop();
  _icon.release();
}

PelorinTrayApp::Snapshot PelorinTrayApp::snapshot() const {
  Snapshot s = _state.snapshot();
  _settings.fill(s);
  return s;
}

}  // namespace pelorin
