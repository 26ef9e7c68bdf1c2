/*
 * Stands in for the surroundings of the tray application: printed lines, the tray icon, settings,
 * ports, web addresses and the data folder. A test puts a FakeTrayWorld behind a shared_ptr,
 * passes its services() to the application, attaches a RecordingIcon and then reads back what was
 * recorded. Each of the three doubles locks a mutex of its own, because the application may call
 * it from another thread while the test waits or reads. Two helpers build changed settings and
 * empty the command queue.
 */
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/line_printer.h"
#include "tray_app/pelorin_tray_app.h"

namespace pelorin::test {

// Collects every printed line while it lives.
class PrintCapture {
 public:
  // The sink keeps the bare address of this object, so the destructor clears the sink before the
  // members go away.
  PrintCapture() {
    set_line_sink([this](std::string_view line) {
      std::lock_guard lock(_mutex);
      _lines.emplace_back(line);
      _changed.notify_all();
    });
  }
  ~PrintCapture() { set_line_sink({}); }
  std::vector<std::string> lines() {
    std::lock_guard lock(_mutex);
    return _lines;
  }
  // Compares whole lines. A line printed before the call counts as well, since the predicate looks
  // through the stored lines before the first wait; false means the time ran out.
  bool wait_for(const std::string& line, double seconds = 10.0) {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
      for (const auto& l : _lines) {
        if (l == line)
          return true;
      }
      return false;
    });
  }
  // Does not wait, so it suits lines whose printing is known to be over.
  std::size_t count(const std::string& line) {
    std::lock_guard lock(_mutex);
    std::size_t n = 0;
    for (const auto& l : _lines)
      n += l == line ? 1 : 0;
    return n;
  }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  std::vector<std::string> _lines;
};

// A tray icon that records what the application asked of it.
class RecordingIcon : public TrayIcon {
 public:
  void set_image(const RgbaImage&) override { bump(images); }
  void set_title(const std::string& title) override {
    std::lock_guard lock(mutex);
    titles.push_back(title);
  }
  void update_menu() override { bump(menu_updates); }
  void notify(const std::string& title, const std::string& message) override {
    std::lock_guard lock(mutex);
    // Throws before anything is stored, so a failed notification does not show up in notes().
    if (fail_notify) {
      throw std::runtime_error("no notification service");
    }
    notifications.emplace_back(title, message);
    changed.notify_all();
  }
  void stop() override {
    std::lock_guard lock(mutex);
    ++stops;
    changed.notify_all();
  }
  void open_weather_prompt(std::shared_ptr<WeatherPromptLogic> prompt) override {
    std::lock_guard lock(mutex);
    if (fail_prompt) {
      throw std::runtime_error("no display");
    }
    prompts.push_back(std::move(prompt));
  }
  bool wait_notifications(std::size_t n, double seconds = 10.0) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::duration<double>(seconds),
                            [&] { return notifications.size() >= n; });
  }
  std::vector<std::pair<std::string, std::string>> notes() {
    std::lock_guard lock(mutex);
    return notifications;
  }
  int menu_update_count() {
    std::lock_guard lock(mutex);
    return menu_updates;
  }

  // Tests may read the fields below directly once no other thread is at work; until then the
  // locking methods above give a copy.
  std::mutex mutex;
  std::condition_variable changed;
  int images = 0;
  int menu_updates = 0;
  int stops = 0;
  bool fail_notify = false;
  bool fail_prompt = false;
  std::vector<std::string> titles;
  std::vector<std::pair<std::string, std::string>> notifications;
  std::vector<std::shared_ptr<WeatherPromptLogic>> prompts;

 private:
  void bump(int& counter) {
    std::lock_guard lock(mutex);
    ++counter;
  }
};

// In-memory settings and recorded side effects for a PelorinTrayApp without the machine.
struct FakeTrayWorld : std::enable_shared_from_this<FakeTrayWorld> {
  std::mutex mutex;
  std::vector<Config> saves;
  std::vector<platform::PortInfo> ports;
  bool ports_fail = false;
  bool autostart = false;
  std::vector<bool> autostart_sets;
  int folder_opens = 0;
  std::vector<std::string> urls;
  std::vector<bool> logging_switches;
  std::function<std::string(bool)> logging_switch;  // when set, the switches reach it
  std::vector<std::string> icon_states;
  std::optional<UpdateInfo> update_result;
  std::vector<std::optional<std::string>> update_clients;

  // The services keep the world alive: a detached update check may outlast the test.
  TrayServices services(Config initial) {
    TrayServices s;
    // Throws std::bad_weak_ptr unless a shared_ptr already owns the world, so build the world with
    // make_shared.
    std::shared_ptr<FakeTrayWorld> self = shared_from_this();
    s.load_config = [self, initial = std::move(initial)] {
      // Each call makes settings of its own from the same initial value; a save is reported as
      // successful and a full copy of it kept.
      return std::make_shared<SharedConfig>(initial, [self](const Config& c) {
        std::lock_guard lock(self->mutex);
        self->saves.push_back(c);
        return true;
      });
    };
    s.list_ports = [self] {
      std::lock_guard lock(self->mutex);
      if (self->ports_fail) {
        throw std::runtime_error("udev unavailable");
      }
      return self->ports;
    };
    s.check_for_updates = [self](const std::string&, const std::optional<std::string>& client) {
      std::lock_guard lock(self->mutex);
      self->update_clients.push_back(client);
      return self->update_result;
    };
    s.icon_image = [self](ConnectionState state, const std::string&) {
      std::lock_guard lock(self->mutex);
      self->icon_states.emplace_back(state_text(state));
      return RgbaImage(1, 1);
    };
    s.is_autostart_configured = [self] {
      std::lock_guard lock(self->mutex);
      return self->autostart;
    };
    // The new state is kept too, so a later question about autostart sees it.
    s.set_autostart = [self](bool on) {
      std::lock_guard lock(self->mutex);
      self->autostart_sets.push_back(on);
      self->autostart = on;
      return true;
    };
    s.autostart_label = [] { return "Start at Login"; };
    s.open_data_folder = [self] {
      std::lock_guard lock(self->mutex);
      ++self->folder_opens;
    };
    s.open_url = [self](const std::string& url) {
      std::lock_guard lock(self->mutex);
      self->urls.push_back(url);
      return true;
    };
    s.setup_file_logging = [self](bool on) {
      std::lock_guard lock(self->mutex);
      self->logging_switches.push_back(on);
      // Runs with the world's mutex held, so a test's function must not take that mutex again. Its
      // text becomes the answer; without a function the answer is empty.
      return self->logging_switch ? self->logging_switch(on) : std::string();
    };
    s.time_stamp = [] { return std::string("2025-03-01 14:05:09"); };
    return s;
  }

  Config last_save() {
    std::lock_guard lock(mutex);
    // With nothing saved yet this is a default-made Config, not the initial settings.
    return saves.empty() ? Config() : saves.back();
  }
};

inline Config defaults_with(std::initializer_list<std::pair<const char*, Config>> changes) {
  Config c = DEFAULT_CONFIG;
  for (const auto& [k, v] : changes) {
    // Replaces a known key and adds a new one; of two pairs with the same key the later wins.
    c[k] = v;
  }
  return c;
}

inline std::vector<std::string> drain(CommandQueue& queue) {
  std::vector<std::string> lines;
  // Takes the lines out, so a second call returns just what was queued in between.
  while (auto line = queue.try_get()) {
    lines.push_back(*line);
  }
  return lines;
}

}  // namespace pelorin::test
