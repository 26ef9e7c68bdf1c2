#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "listener/roles/media_state.h"
#include "listener/roles/process_row.h"

// What a device session relies on from each collaborator. The production classes
// (VolumeController, ResourceSampler, BackgroundSampler, SystemInfoSampler, WeatherSampler,
// MediaSampler, the platform key presser) implement these; session tests use small fakes.
namespace pelorin {

// Presses a named media key once (down and up): "playpause", "nexttrack", "prevtrack".
// A failure propagates as an exception.
class KeyboardRole {
 public:
  virtual ~KeyboardRole() = default;
  virtual void press(const std::string& key) = 0;
};

// Master volume and mute; never report a failure (neutral values 50 and false).
class VolumeRole {
 public:
  virtual ~VolumeRole() = default;
  virtual int get_volume() = 0;
  virtual bool get_mute() = 0;
  virtual void set_volume(int percent) = 0;
  virtual void set_mute(bool muted) = 0;
  // Called on another thread when the volume or mute may have changed; an empty function
  // removes it. A listener copied just before its removal may still run once.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): overrides keep it, this drops it
  virtual void set_change_listener(std::function<void()> listener) { (void)listener; }
  // True while changes reach the listener; otherwise the session polls often.
  virtual bool pushes_changes() { return false; }
};

// Cheap CPU and RAM load, integers 0 to 100. The CPU counter measures since its previous
// reading, so only the session thread reads it.
class ResourcesRole {
 public:
  virtual ~ResourcesRole() = default;
  virtual int get_cpu_percent() = 0;
  virtual int get_ram_percent() = 0;
};

// Temperatures in the order CPU, GPU, motherboard, drive; -1 where unavailable.
using Temperatures = std::array<int, 4>;

// The measurements of the background sampler that a board stream switches on (the stream table
// names the feed of each stream that needs one).
enum class SamplerFeed : std::uint8_t { stats, temps, process };
inline constexpr std::size_t SAMPLER_FEED_COUNT = 3;

// The background sampler as the session sees it: getters copy the latest snapshot, setters
// return at once.
class SamplerRole {
 public:
  virtual ~SamplerRole() = default;
  virtual void set_cpu_load_hint(int cpu_percent) = 0;
  virtual int get_gpu_load() = 0;
  virtual int get_network_percent() = 0;
  virtual Temperatures get_temperatures() = 0;
  virtual std::vector<ProcessRow> get_process_rows() = 0;
  virtual std::uint64_t get_process_version() = 0;
  virtual void set_stats_enabled(bool enabled) = 0;
  virtual void set_temps_enabled(bool enabled) = 0;
  virtual void set_process_enabled(bool enabled) = 0;
  // The named setter of the feed.
  void set_feed_enabled(SamplerFeed feed, bool enabled);
  virtual void set_sort_by_ram(bool enabled) = 0;
  virtual void set_hide_idle(bool enabled) = 0;
  // Called on the sampler's thread after every new process snapshot, so that the session can
  // send it at once instead of looking for it often; an empty function removes it. A listener
  // copied just before its removal may still run once. False when this sampler cannot notify:
  // the session then looks for new snapshots on its own.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): overrides keep it, this drops it
  virtual bool set_snapshot_listener(std::function<void()> listener) {
    (void)listener;
    return false;
  }
};

inline void SamplerRole::set_feed_enabled(SamplerFeed feed, bool enabled) {
  // In the order of SamplerFeed.
  static constexpr std::array<void (SamplerRole::*)(bool), SAMPLER_FEED_COUNT> SETTERS = {
      &SamplerRole::set_stats_enabled, &SamplerRole::set_temps_enabled,
      &SamplerRole::set_process_enabled};
  (this->*SETTERS[static_cast<std::size_t>(feed)])(enabled);
}

// The eight SYSINFO texts in their order, none holding "|".
using SystemInfoTexts = std::array<std::string, 8>;

class SystemInfoRole {
 public:
  virtual ~SystemInfoRole() = default;
  virtual SystemInfoTexts sample() = 0;
};

// The whole "WEATHER:..." line without "\n", or empty while no forecast is at hand.
// Never blocks.
class WeatherRole {
 public:
  virtual ~WeatherRole() = default;
  virtual std::string get_weather_line() = 0;
};

class MediaRole {
 public:
  virtual ~MediaRole() = default;
  virtual bool available() const = 0;
  virtual MediaState get_state() = 0;
  // Seconds since the last successful poll; absent before the first poll or without support.
  virtual std::optional<double> staleness() = 0;
  // Base64 album art, once per track change.
  virtual std::optional<std::string> take_cover() = 0;
  virtual void set_enabled(bool enabled) = 0;
  virtual void stop() = 0;
  // Called on the sampler's thread when it publishes a new now-playing state (another track,
  // status, a position jump or a cover), so that the session sends it at once instead of at its
  // next turn; an empty function removes it. A listener copied just before its removal may still
  // run once. False when this sampler cannot notify: the session then only sends on schedule.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): overrides keep it, this drops it
  virtual bool set_change_listener(std::function<void()> listener) {
    (void)listener;
    return false;
  }
};

}  // namespace pelorin
