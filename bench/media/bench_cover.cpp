// Album-art encoding of 500, 1500 and 4000 px square JPEG, PNG and interlaced PNG sources beside
// the Pillow reference (full decode, and with a reduced-scale JPEG decode through `draft`) in the
// same run: time and peak memory of one encode. Then the cost of the volume getters on a live
// PulseAudio server and of the media sampler's getters.
//   bench_cover [--reference PATH] [--rounds N]
// The reference script is bench/media/pillow_cover.py of the clone this was built from; else
// PATH, else $PELORIN_COVER_REFERENCE. A figure that misses its goal is marked "MISSED".
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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
#include "platform/linux/mpris_thumbnail.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Encodes per round; the reference runs as many in its own process each round.
constexpr int RUNS_PER_ROUND = 5;
constexpr double MB = 1024.0 * 1024.0;
// The daemon idles at about 21 MB and should peak at 30 MB or less during a track change, so an
// encode may add about 9 MB beyond the thumbnail bytes its caller already holds.
constexpr double WORKING_MEMORY_GOAL_MB = 9.0;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sorts a copy; for an even count it takes the upper of the two middle values, so 90 timings give
// index 45. Needs at least one value.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string quoted(const fs::path& path) {
  std::string text;
  text.reserve(path.string().size() + 2);
  text.push_back('\'');
  text.append(path.string());
  text.push_back('\'');
  return text;
}

std::optional<std::vector<std::uint8_t>> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  return std::vector<std::uint8_t>{std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>()};
}

// The reference script: in the clone, else the path given, else the environment's.
std::optional<fs::path> find_reference(const std::optional<std::string>& option) {
  std::vector<fs::path> candidates{fs::path(PELORIN_SOURCE_ROOT) / "bench/media/pillow_cover.py"};
  if (option) {
    candidates.emplace_back(*option);
  }
  if (const char* env = std::getenv("PELORIN_COVER_REFERENCE")) {
    candidates.emplace_back(env);
  }
  for (const auto& c : candidates) {
    if (fs::is_regular_file(c)) {
      std::printf("cover: Pillow reference %s\n", c.string().c_str());
      return c;
    }
  }
  std::printf("cover: Pillow reference MISSING: looked for");
  for (const auto& c : candidates) {
    std::printf(" %s", c.string().c_str());
  }
  std::printf("%s; no sources can be made and no figure is given\n",
              option || std::getenv("PELORIN_COVER_REFERENCE") != nullptr
                  ? ""
                  : " (give --reference PATH or PELORIN_COVER_REFERENCE)");
  return std::nullopt;
}

// Runs a command and returns what it printed, or absent when it failed.
std::optional<std::string> run_command(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) {
    return std::nullopt;
  }
  std::string out;
  char line[512];
  while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
    out += line;
  }
  if (pclose(pipe.release()) != 0) {
    return std::nullopt;
  }
  return out;
}

// Runs the reference and returns what it printed, or absent when it failed.
std::optional<std::string> run_python(const fs::path& script, const std::string& arguments) {
  return run_command("/usr/bin/python3 " + quoted(script) + " " + arguments);
}

std::optional<double> field(const std::string& text, const char* name) {
  const auto at = text.find(name);
  if (at == std::string::npos) {
    return std::nullopt;
  }
  return std::atof(text.c_str() + at + std::strlen(name));
}

struct PillowFigures {
  std::vector<double> ms;
  std::optional<double> peak_mb;
};

void run_pillow(const fs::path& script, const fs::path& source, bool draft, PillowFigures& into) {
  const auto out = run_python(script, "time " + quoted(source) + " " +
                                          std::to_string(RUNS_PER_ROUND) + (draft ? " draft" : ""));
  if (!out) {
    return;
  }
  if (const auto ms = field(*out, "median_ms=")) {
    into.ms.push_back(*ms);
  }
  if (const auto kb = field(*out, "peak_kb=")) {
    into.peak_mb = *kb / 1024.0;
  }
}

long status_kb(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(name) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) {
      return std::atol(line.c_str() + prefix.size());
    }
  }
  return -1;
}

// How an encode's input reaches it, for the peak measurement: bytes the caller holds, a file://
// URL read whole first, or the same file streamed into the decoder.
constexpr const char* FROM_MEMORY = "memory";
constexpr const char* FROM_FILE_WHOLE = "file-whole";
constexpr const char* FROM_FILE_STREAMED = "file-streamed";
// The same for an http(s) URL (PATH is then the URL): the download read whole, or kept aside
// in an unnamed file and streamed from there.
constexpr const char* FROM_HTTP_WHOLE = "http-whole";
constexpr const char* FROM_HTTP_STREAMED = "http-streamed";

// In a freshly started copy of this program (bench_cover --peak HOW PATH): the resident memory
// that one encode adds at its peak, printed as grown_kb=N. A forked child would inherit the
// memory this process has freed and still holds, and an encode reusing it would show no growth.
int measure_peak(const std::string& how, const fs::path& path) {
  pelorin::encode_cover(read_file(PELORIN_SOURCE_ROOT "/tests/fixtures/media/one_pixel.png")
                            .value_or(std::vector<std::uint8_t>{}));
  std::function<void()> work;
  std::vector<std::uint8_t> bytes;
  std::shared_ptr<pelorin::platform::Thumbnail> thumbnail;
  if (how == FROM_MEMORY) {
    bytes = read_file(path).value_or(std::vector<std::uint8_t>{});
    work = [&] { pelorin::encode_cover(bytes); };
  } else {
    const bool web = how == FROM_HTTP_WHOLE || how == FROM_HTTP_STREAMED;
    thumbnail = pelorin::platform::mpris::thumbnail_for_url(web ? path.string()
                                                                : "file://" + path.string());
    if (!thumbnail) {
      return 1;
    }
    if (how == FROM_FILE_WHOLE || how == FROM_HTTP_WHOLE) {
      work = [&] { pelorin::encode_cover(thumbnail->read()); };
    } else {
      work = [&] {
        const std::atomic<bool> never{false};
        const auto source = thumbnail->open_source(never);
        pelorin::encode_cover(*source);
      };
    }
  }
  if (!(std::ofstream("/proc/self/clear_refs") << "5")) {
    return 1;
  }
  const long before = status_kb("VmRSS");
  try {
    work();
  } catch (const std::exception& e) {
    std::printf("cover: the measured encode failed: %s\n", e.what());
    return 1;
  }
  std::printf("grown_kb=%ld\n", status_kb("VmHWM") - before);
  return 0;
}

std::optional<double> peak_mb(const char* how, const fs::path& path) {
  const auto out = run_command(quoted(fs::read_symlink("/proc/self/exe")) + " --peak " + how + " " +
                               quoted(path));
  const auto kb = out ? field(*out, "grown_kb=") : std::nullopt;
  if (!kb) {
    return std::nullopt;
  }
  return *kb / 1024.0;
}

// The daemon's fetch of album art named by a file:// URL, input included: as it was, the file
// read whole and then encoded, and as it is, the file streamed into the decoder.
struct FilePeaks {
  std::optional<double> whole_mb;
  std::optional<double> streamed_mb;
};

FilePeaks file_peaks(const fs::path& path) {
  return {peak_mb(FROM_FILE_WHOLE, path), peak_mb(FROM_FILE_STREAMED, path)};
}

// "ours 2.3x faster" or "ours 1.4x slower" than a reference time.
std::string ratio_text(double reference_ms, double ours_ms) {
  char text[64];
  if (reference_ms >= ours_ms) {
    std::snprintf(text, sizeof text, "ours %.2fx faster", reference_ms / ours_ms);
  } else {
    std::snprintf(text, sizeof text, "ours %.2fx slower", ours_ms / reference_ms);
  }
  return text;
}

std::string goal_text(bool met, const std::string& goal) {
  return met ? "goal " + goal + " met" : "MISSED goal " + goal;
}

struct Source {
  int size = 0;
  bool jpeg = true;
  bool interlaced = false;  // a PNG stored in Adam7 passes
  fs::path path;
  std::vector<std::uint8_t> bytes;
  std::optional<double> peak_mb;
  FilePeaks file;
  std::vector<double> ours_ms;
  std::vector<double> decode_ms;  // the full decode into memory, without the resize
  PillowFigures pillow;
  PillowFigures draft;
  std::string name() const {
    return std::string(jpeg ? "jpeg " : (interlaced ? "png interlaced " : "png  ")) +
           std::to_string(size) + "x" + std::to_string(size);
  }
};

// The goals for the encode time where it names one, in ms.
std::optional<double> time_goal_ms(const Source& s) {
  if (s.jpeg && s.size == 4000) {
    return 25.0;
  }
  if (s.jpeg && s.size == 1500) {
    return 7.0;
  }
  return std::nullopt;
}

void report(const Source& s) {
  const double ours = median(s.ours_ms);
  const double decode = median(s.decode_ms);
  char buf[256];
  std::snprintf(buf, sizeof buf, "cover: %s (%zu KB): ours %.2f ms", s.name().c_str(),
                s.bytes.size() / 1024, ours);
  const std::string line = buf;
  std::vector<std::string> goals;
  if (const auto goal = time_goal_ms(s)) {
    std::snprintf(buf, sizeof buf, "<= %.0f ms", *goal);
    goals.push_back(goal_text(ours <= *goal, buf));
  }
  // Rows going into the resize as they come must cost little beyond the decoding itself; on a
  // small image the resize's own fixed cost is a larger share, so the goal is for the largest.
  if (!s.jpeg && !s.interlaced && s.size == 4000) {
    std::snprintf(buf, sizeof buf, "<= decode alone + 10 %% (%.1f ms)", decode * 1.1);
    goals.push_back(goal_text(ours <= decode * 1.1, buf));
  }
  if (s.jpeg && !s.draft.ms.empty()) {
    goals.push_back(goal_text(ours <= median(s.draft.ms), "<= Pillow with draft"));
  }
  std::printf("%s [%s]\n", line.c_str(),
              [&] {
                std::string all;
                for (const auto& g : goals) {
                  all += (all.empty() ? "" : "; ") + g;
                }
                return all.empty() ? std::string("no goal") : all;
              }()
                  .c_str());
  std::printf("cover:   full decode alone %.2f ms (ours %+.0f %%)", decode,
              (ours / decode - 1.0) * 100.0);
  if (!s.pillow.ms.empty()) {
    std::printf("; Pillow %.2f ms (%s)", median(s.pillow.ms),
                ratio_text(median(s.pillow.ms), ours).c_str());
  }
  if (!s.draft.ms.empty()) {
    std::printf("; Pillow with draft %.2f ms (%s)", median(s.draft.ms),
                ratio_text(median(s.draft.ms), ours).c_str());
  }
  if (s.pillow.ms.empty() && s.draft.ms.empty()) {
    std::printf("; Pillow reference did not run (python3-pil, python3-numpy)");
  }
  std::printf("\n");
  if (s.peak_mb) {
    std::snprintf(buf, sizeof buf, "<= %.0f MB", WORKING_MEMORY_GOAL_MB);
    std::printf("cover:   peak memory ours +%.1f MB [%s]", *s.peak_mb,
                goal_text(*s.peak_mb <= WORKING_MEMORY_GOAL_MB, buf).c_str());
  } else {
    std::printf(
        "cover:   peak memory ours not measured (/proc/self/clear_refs, or the fresh run failed)");
  }
  if (s.pillow.peak_mb) {
    std::printf("; Pillow +%.1f MB", *s.pillow.peak_mb);
  }
  if (s.draft.peak_mb) {
    std::printf("; Pillow with draft +%.1f MB", *s.draft.peak_mb);
  }
  std::printf(" (over the %.1f MB of input the caller holds)\n",
              static_cast<double>(s.bytes.size()) / MB);
  if (s.file.whole_mb && s.file.streamed_mb) {
    std::snprintf(buf, sizeof buf, "<= %.0f MB", WORKING_MEMORY_GOAL_MB);
    std::printf(
        "cover:   from a file:// URL, input included: streamed +%.1f MB [%s]; read whole "
        "first +%.1f MB\n",
        *s.file.streamed_mb, goal_text(*s.file.streamed_mb <= WORKING_MEMORY_GOAL_MB, buf).c_str(),
        *s.file.whole_mb);
  }
}

// Our timings and the reference's alternate, so that both see the same load on a busy machine.
void bench_cover(const fs::path& dir, const std::optional<std::string>& reference_option,
                 int rounds) {
  const auto script = find_reference(reference_option);
  if (!script) {
    return;
  }
  std::vector<Source> sources;
  for (const int size : {500, 1500, 4000}) {
    // JPEG, PNG, and PNG interlaced, which the decoder takes pass by pass.
    for (const int kind : {0, 1, 2}) {
      Source s;
      s.size = size;
      s.jpeg = kind == 0;
      s.interlaced = kind == 2;
      s.path = dir / ("source" + std::to_string(size) + (s.jpeg ? ".jpg" : "") +
                      (s.interlaced ? "-adam7.png" : "") + (kind == 1 ? ".png" : ""));
      const char* const format = s.jpeg ? " JPEG" : (s.interlaced ? " PNG-ADAM7" : " PNG");
      const auto made =
          run_python(*script, "make " + quoted(s.path) + " " + std::to_string(size) + format);
      auto bytes = made ? read_file(s.path) : std::nullopt;
      if (!bytes) {
        std::printf("cover: %s could not be made (python3-pil, python3-numpy); skipped\n",
                    s.name().c_str());
        continue;
      }
      s.bytes = std::move(*bytes);
      sources.push_back(std::move(s));
    }
  }
  for (auto& s : sources) {
    s.peak_mb = peak_mb(FROM_MEMORY, s.path);
    s.file = file_peaks(s.path);
  }
  std::printf("cover: %d rounds of %d encodes each; medians\n", rounds, RUNS_PER_ROUND);
  for (int round = 0; round < rounds; ++round) {
    for (auto& s : sources) {
      for (int i = 0; i < RUNS_PER_ROUND; ++i) {
        auto start = Clock::now();
        const std::string text = pelorin::encode_cover(s.bytes);
        s.ours_ms.push_back(ms_since(start));
        if (text.size() != 20652) {
          std::printf("cover: %s gave %zu characters, not 20652\n", s.name().c_str(), text.size());
          return;
        }
        start = Clock::now();
        pelorin::decode_rgb(s.bytes);
        s.decode_ms.push_back(ms_since(start));
      }
      run_pillow(*script, s.path, false, s.pillow);
      if (s.jpeg) {
        run_pillow(*script, s.path, true, s.draft);
      }
    }
  }
  for (const auto& s : sources) {
    report(s);
  }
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

int main(int argc, char** argv) {
  std::optional<std::string> reference;
  int rounds = 5;
  if (argc == 4 && std::string(argv[1]) == "--peak") {
    return measure_peak(argv[2], argv[3]);
  }
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--reference" && i + 1 < argc) {
      reference = argv[++i];
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: bench_cover [--reference PATH] [--rounds N]\n");
      return 2;
    }
  }
  const fs::path dir = pelorin::testing::make_temp_dir("bench-cover");
  bench_cover(dir, reference, rounds);
  bench_volume();
  bench_media_getters();
  fs::remove_all(dir);
  return 0;
}
