#pragma once

// Small fakes of the session's collaborators, for tests of anything that builds a session.
// Each records what it was asked and answers what the test set. Not thread-safe: a test
// drives them from the thread that runs the session, unless it says otherwise.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/command_queue.h"
#include "listener/link/session_deps.h"
#include "platform/shell.h"

namespace pelorin::fakes {

class FakeKeyboard : public KeyboardRole {
 public:
  void press(const std::string& key) override {
    if (fail) {
      throw std::runtime_error("key press failed");
    }
    presses.push_back(key);
  }
  std::vector<std::string> presses;
  bool fail = false;
};

class FakeVolume : public VolumeRole {
 public:
  void set_change_listener(std::function<void()> listener) override {
    change_listener = std::move(listener);
  }
  bool pushes_changes() override { return pushes; }
  // A change on the PC, told to the listener as an audio system that pushes does.
  void change(int new_volume, bool new_muted) {
    volume = new_volume;
    muted = new_muted;
    if (pushes && change_listener) {
      change_listener();
    }
  }
  int get_volume() override {
    ++volume_reads;
    if (on_volume_read) {
      on_volume_read();
    }
    return volume;
  }
  bool get_mute() override { return muted; }
  void set_volume(int percent) override {
    volume = percent < 0 ? 0 : (percent > 100 ? 100 : percent);
    set_volume_calls.push_back(percent);
  }
  void set_mute(bool value) override {
    muted = value;
    set_mute_calls.push_back(value);
  }
  int volume = 40;
  bool muted = false;
  int volume_reads = 0;
  std::vector<int> set_volume_calls;
  std::vector<bool> set_mute_calls;
  // Runs inside get_volume (to make the read slow on a driven clock, say).
  std::function<void()> on_volume_read;
  // True: an audio system that tells of its changes.
  bool pushes = false;
  std::function<void()> change_listener;
};

class FakeResources : public ResourcesRole {
 public:
  int get_cpu_percent() override {
    ++cpu_reads;
    return cpu;
  }
  int get_ram_percent() override { return ram; }
  int cpu = 12;
  int ram = 34;
  int cpu_reads = 0;
};

class FakeSampler : public SamplerRole {
 public:
  void set_cpu_load_hint(int cpu_percent) override { hints.push_back(cpu_percent); }
  int get_gpu_load() override {
    if (on_gpu_read) {
      on_gpu_read();
    }
    return gpu;
  }
  int get_network_percent() override { return network; }
  Temperatures get_temperatures() override { return temperatures; }
  std::vector<ProcessRow> get_process_rows() override {
    if (on_rows_read) {
      on_rows_read();
    }
    return rows;
  }
  std::uint64_t get_process_version() override { return version; }
  void set_stats_enabled(bool e) override { calls.push_back(std::string("stats=") + flag(e)); }
  void set_temps_enabled(bool e) override { calls.push_back(std::string("temps=") + flag(e)); }
  void set_process_enabled(bool e) override { calls.push_back(std::string("process=") + flag(e)); }
  void set_sort_by_ram(bool e) override { calls.push_back(std::string("sort_by_ram=") + flag(e)); }
  void set_hide_idle(bool e) override { calls.push_back(std::string("hide_idle=") + flag(e)); }
  bool set_snapshot_listener(std::function<void()> listener) override {
    snapshot_listener = std::move(listener);
    return notifies;
  }
  // A new snapshot, as the sampler thread publishes it: the listener hears of it.
  void publish(std::uint64_t new_version) {
    version = new_version;
    if (notifies && snapshot_listener) {
      snapshot_listener();
    }
  }

  int gpu = 56;
  int network = 7;
  Temperatures temperatures{45, 50, -1, 38};
  std::vector<ProcessRow> rows;
  std::uint64_t version = 0;
  std::vector<int> hints;
  std::vector<std::string> calls;
  std::function<void()> on_gpu_read;
  std::function<void()> on_rows_read;  // while the table is being read for sending
  // False: a sampler that cannot tell of new snapshots.
  bool notifies = true;
  std::function<void()> snapshot_listener;

 private:
  static const char* flag(bool e) { return e ? "1" : "0"; }
};

class FakeSystemInfo : public SystemInfoRole {
 public:
  SystemInfoTexts sample() override {
    ++samples;
    return texts;
  }
  SystemInfoTexts texts{"desk",     "Linux 6.1", "Linux-6.1-x86_64", "ACME Board", "Test CPU",
                        "Test GPU", "16.0G",     "100G/500G"};
  int samples = 0;
};

class FakeWeather : public WeatherRole {
 public:
  std::string get_weather_line() override {
    ++requests;
    return line;
  }
  std::string line;
  int requests = 0;
};

class FakeMedia : public MediaRole {
 public:
  bool available() const override { return is_available; }
  MediaState get_state() override { return state; }
  std::optional<double> staleness() override { return stale; }
  std::optional<std::string> take_cover() override {
    std::optional<std::string> out = std::move(cover);
    cover.reset();
    return out;
  }
  void set_enabled(bool enabled) override { enabled_calls.push_back(enabled); }
  void stop() override { stopped = true; }
  bool set_change_listener(std::function<void()> listener) override {
    change_listener = std::move(listener);
    return notifies;
  }
  // A new now-playing state, as the media thread publishes it: the listener hears of it.
  void publish(MediaState new_state) {
    state = std::move(new_state);
    if (notifies && change_listener) {
      change_listener();
    }
  }

  bool is_available = true;
  MediaState state;
  std::optional<double> stale;
  std::optional<std::string> cover;
  std::vector<bool> enabled_calls;
  bool stopped = false;
  // False: a sampler that cannot tell of changes.
  bool notifies = true;
  std::function<void()> change_listener;
};

class FakeShell : public platform::Shell {
 public:
  bool open(const std::string& target) override {
    opened.push_back(target);
    return accept;
  }
  std::vector<std::string> opened;
  bool accept = true;
};

// Every collaborator as a fake, and the SessionDeps that hands them out.
struct FakeWorld {
  std::shared_ptr<FakeKeyboard> keyboard = std::make_shared<FakeKeyboard>();
  std::shared_ptr<FakeVolume> volume = std::make_shared<FakeVolume>();
  std::shared_ptr<FakeResources> resources = std::make_shared<FakeResources>();
  std::shared_ptr<FakeSampler> sampler = std::make_shared<FakeSampler>();
  std::shared_ptr<FakeSystemInfo> system_info = std::make_shared<FakeSystemInfo>();
  std::shared_ptr<FakeWeather> weather = std::make_shared<FakeWeather>();
  std::shared_ptr<FakeMedia> media = std::make_shared<FakeMedia>();
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::shared_ptr<CommandQueue> queue = std::make_shared<CommandQueue>();
  std::vector<std::string> versions;
  std::vector<std::pair<DeviceEventKind, DeviceEventValue>> events;

  // All ten members set; tests remove what they want absent.
  SessionDeps deps() {
    SessionDeps d;
    d.keyboard = keyboard;
    d.volume = volume;
    d.resources = resources;
    d.sampler = sampler;
    d.system_info = system_info;
    d.weather = weather;
    d.media = media;
    d.client_version_callback = [this](const std::string& v) { versions.push_back(v); };
    d.command_queue = queue;
    d.event_callback = [this](DeviceEventKind k, const DeviceEventValue& v) {
      events.emplace_back(k, v);
    };
    d.shell = shell;
    return d;
  }
};

}  // namespace pelorin::fakes
