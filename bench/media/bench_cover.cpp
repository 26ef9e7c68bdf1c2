// Album-art encoding of a 600 x 600 JPEG next to the Pillow reference in the same run, the
// cost of the volume getters on a live PulseAudio server, and of the media sampler's getters.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "integration/media/peers.h"
#include "listener/media/cover_encoder.h"
#include "listener/media/media_sampler.h"
#include "listener/metrics/volume_controller.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Times three separate things and prints each: encoding a cover next to a Python reference, the
// volume calls against a test audio server, and the getters of the media sampler on a fake
// platform. The parts share only the timing helpers, and each makes its own input. The cover and
// volume parts print a reason and step aside when the tools they need are missing, without
// affecting the exit code.
constexpr int RUNS = 30;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sorts a copy; for an even count it takes the upper of the two middle values, so 90 timings give
// index 45. Needs at least one value.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The reference's source image: Pillow's radial gradient at 600 x 600, JPEG quality 90.
std::optional<std::vector<std::uint8_t>> make_gradient_jpeg(const fs::path& dir) {
  const fs::path out = dir / "gradient600.jpg";
  const std::string command =
      "/usr/bin/python3 -c \"from PIL import Image; "
      "Image.radial_gradient('L').resize((600, 600)).convert('RGB')"
      ".save('" +
      out.string() + "', 'JPEG', quality=90)\" 2>/dev/null";
  // A missing interpreter or a missing Pillow shows up here as a non-zero status, since the error
  // text is discarded.
  if (std::system(command.c_str()) != 0) {
    return std::nullopt;
  }
  std::ifstream in(out, std::ios::binary);
  return std::vector<std::uint8_t>{std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>()};
}

// The directory from the environment comes first, so it wins over the copy beside the source tree
// when both exist.
std::optional<fs::path> find_reference() {
  std::vector<fs::path> candidates;
  if (const char* dir = std::getenv("PELORIN_ANCHORS_DIR")) {
    candidates.emplace_back(fs::path(dir) / "pil_cover.py");
  }
  candidates.push_back(fs::path(PELORIN_SOURCE_ROOT) / ".." / "shared" / "anchors" /
                       "pil_cover.py");
  for (const auto& c : candidates) {
    if (fs::exists(c)) {
      return c;
    }
  }
  return std::nullopt;
}

std::optional<double> run_reference(const fs::path& script) {
  const std::string command = "/usr/bin/python3 '" + script.string() + "' 2>/dev/null";
  // The deleter closes the pipe on each way out, and pclose also waits for the script to end.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) {
    return std::nullopt;
  }
  char line[512];
  std::optional<double> result;
  while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
    const char* at = std::strstr(line, "median_ms=");
    if (at != nullptr) {
      // 10 is the length of "median_ms=", so "median_ms=12.5" yields 12.5. A later match replaces
      // an earlier one, and without any the result stays empty.
      result = std::atof(at + 10);
    }
  }
  return result;
}

// Our timings and the reference's alternate, so that both see the same load on a busy machine.
void bench_cover(const fs::path& dir) {
  const auto jpeg = make_gradient_jpeg(dir);
  if (!jpeg) {
    std::printf("cover: skipped (python3-pil is needed to make the 600x600 JPEG)\n");
    return;
  }
  pelorin::encode_cover(*jpeg);  // warm-up; builds the tables
  const auto script = find_reference();
  std::vector<double> times;
  std::vector<double> decode_times;
  std::vector<double> pillow;
  // Three rounds of 30 give 90 timings of ours against at most 3 medians from the script.
  constexpr int ROUNDS = 3;
  for (int round = 0; round < ROUNDS; ++round) {
    for (int i = 0; i < RUNS; ++i) {
      auto start = Clock::now();
      const std::string text = pelorin::encode_cover(*jpeg);
      times.push_back(ms_since(start));
      // Timings of a wrong result would mean nothing, so another length ends the cover part.
      if (text.size() != 20652) {
        std::printf("cover: wrong output size %zu\n", text.size());
        return;
      }
      // A fresh start for decoding alone, which the encoding time above does not share.
      start = Clock::now();
      pelorin::decode_rgb(*jpeg);
      decode_times.push_back(ms_since(start));
    }
    if (script) {
      // A failed reference run adds no value, and the ratio rests on the rounds that worked.
      if (const auto reference = run_reference(*script)) {
        pillow.push_back(*reference);
      }
    }
  }
  const double ours = median(times);
  std::printf("cover: jpeg600 bytes=%zu ours median_ms=%.3f (decode alone %.3f)\n", jpeg->size(),
              ours, median(decode_times));
  // Our own figures are already printed by now, so only the comparison is lost.
  if (!script) {
    std::printf("cover: Pillow reference pil_cover.py not found; ratio skipped\n");
    return;
  }
  if (pillow.empty()) {
    std::printf("cover: Pillow reference did not run (python3-pil, python3-numpy)\n");
    return;
  }
  // The median of the script's medians; 12 ms against our 4 ms prints as 3.00x.
  const double reference = median(pillow);
  std::printf("cover: pillow median_ms=%.3f ratio=%.2fx faster (goal >= 3x)\n", reference,
              reference / ours);
}

template <typename F>
double microseconds_per_call(int calls, F f) {
  // One clock reading before and one after the whole loop, so the cost of the clock is spread over
  // all the calls.
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    f();
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / calls;
}

void bench_volume() {
  pelorin::testing::PulseServer server;
  if (!server.started()) {
    std::printf("volume: skipped (%s)\n", server.why_not().c_str());
    return;
  }
  pelorin::VolumeController volume;
  // Volatile, so that the compiler cannot drop the reads being timed.
  volatile int sink = volume.get_volume();  // acquires
  const auto acquire_start = Clock::now();
  {
    // The inner scope puts the controller's construction, first read and destruction into the
    // measured time.
    pelorin::VolumeController fresh;
    sink = fresh.get_volume();
  }
  const double acquire_ms = ms_since(acquire_start);
  constexpr int CALLS = 200000;
  const double get_volume = microseconds_per_call(CALLS, [&] { sink = volume.get_volume(); });
  const double get_mute = microseconds_per_call(CALLS, [&] { sink = volume.get_mute(); });
  const double set_volume =
      microseconds_per_call(200, [&] { volume.set_volume(sink % 2 == 0 ? 41 : 40); });
  std::printf(
      "volume: get_volume_us=%.3f get_mute_us=%.3f (goal < 50) set_volume_us=%.1f "
      "first_acquire_ms=%.2f\n",
      get_volume, get_mute, set_volume, acquire_ms);
}

// A platform with one playing track, for the sampler's getters.
class OneTrack : public pelorin::platform::MediaSession {
 public:
  // Fixed answers without any work keep the platform's share out of the sampler's figures.
  pelorin::platform::MediaProperties properties() override { return {"Title", "Artist", {}}; }
  pelorin::platform::TimelineProperties timeline() override { return {30.0, 200.0}; }
  pelorin::platform::PlaybackInfo playback_info() override { return {"Playing", {}}; }
};

class OneTrackManager : public pelorin::platform::MediaSessionManager {
 public:
  std::shared_ptr<pelorin::platform::MediaSession> current_session() override {
    return std::make_shared<OneTrack>();
  }
};

void bench_media_getters() {
  pelorin::MediaBackend backend;
  backend.request_manager = [] { return std::make_unique<OneTrackManager>(); };
  pelorin::MediaSampler sampler(backend);
  OneTrackManager manager;
  // One poll by hand gives the sampler the track's state before its getters are timed.
  sampler.poll_once(manager);
  constexpr int CALLS = 1000000;
  volatile double sink = 0;
  const double get_state =
      microseconds_per_call(CALLS, [&] { sink = sampler.get_state().position_seconds; });
  const double take_cover =
      microseconds_per_call(CALLS, [&] { sink = sampler.take_cover().has_value() ? 1 : 0; });
  std::printf("media: get_state_us=%.3f take_cover_us=%.3f\n", get_state, take_cover);
}

}  // namespace

int main() {
  const fs::path dir = pelorin::testing::make_temp_dir("bench-cover");
  bench_cover(dir);
  bench_volume();
  bench_media_getters();
  // The directory holds the generated JPEG, which only the cover part needs.
  fs::remove_all(dir);
  return 0;
}
