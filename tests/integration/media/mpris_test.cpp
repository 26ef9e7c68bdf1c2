// Media sessions, album art and media keys over MPRIS on a private session bus, against the
// scripted python3-dbus player and mpv with mpv-mpris.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include "support/line_capture.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/line_printer.h"
#include "common/trace.h"
#include "integration/media/peers.h"
#include "listener/media/cover_encoder.h"
#include "listener/media/media_keys.h"
#include "listener/media/media_sampler.h"
#include "platform/image_decoder.h"
#include "platform/key_presser.h"
#include "platform/media_session.h"
#include "support/png_writer.h"

namespace pelorin {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedPlayer;
using testing::SessionBus;
using testing::wait_until;

// A missing fixture does not throw here: a stream that failed to open reads as already at its end,
// so the result is an empty vector and the caller's comparison is what fails.
std::vector<std::uint8_t> fixture_bytes(const std::string& name) {
  std::ifstream in(testing::source_dir() / "tests/fixtures/media" / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Everything the source gives, read in small pieces.
std::vector<std::uint8_t> drain(platform::ImageSource& source) {
  // The loop ends at the first read that returns 0, so it relies on a source giving 0 at its end
  // and not before. 777 bytes divide no power-of-two block, so pieces straddle the edges of blocks
  // of such sizes.
  std::vector<std::uint8_t> bytes;
  std::uint8_t piece[777];
  for (std::size_t got = 0; (got = source.read(piece)) > 0;) {
    bytes.insert(bytes.end(), piece, piece + got);
  }
  return bytes;
}

std::string fixture_url(const std::string& name) {
  return "file://" + (testing::source_dir() / "tests/fixtures/media" / name).string();
}

// The MIME type is fixed, so name should be a PNG fixture.
std::string data_url(const std::string& name) {
  const auto bytes = fixture_bytes(name);
  return "data:image/png;base64," + base64_encode(bytes);
}

// What a thumbnail read on a thread of its own ended with.
struct ReadOutcome {
  // bytes has a meaning only while threw is false; after an exception it keeps its 0.
  bool threw = false;
  std::size_t bytes = 0;
};

// Absent when the read has not ended within the time; the thread is then left behind.
std::optional<ReadOutcome> read_within(const std::shared_ptr<platform::Thumbnail>& thumbnail,
                                       double seconds) {
  // Owned jointly by the caller and the detached thread. A read that ends after the caller has
  // given up still writes into live memory; locals of read_within would be gone by then.
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<ReadOutcome> outcome;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, thumbnail] {
    ReadOutcome outcome;
    try {
      // The read runs without the mutex. If it held it, a read that never ends would also keep the
      // caller from returning from its timed wait.
      outcome.bytes = thumbnail->read().size();
    } catch (const std::exception&) {
      outcome.threw = true;
    }
    std::lock_guard lock(shared->mutex);
    shared->outcome = outcome;
    shared->done.notify_all();
  }).detach();
  std::unique_lock lock(shared->mutex);
  // The predicate covers a read that ended before the wait began, when the notification has
  // already passed, and also spurious wake-ups.
  shared->done.wait_for(lock, std::chrono::duration<double>(seconds),
                        [&] { return shared->outcome.has_value(); });
  // The copy is made while the lock is still held, so a read ending at this moment cannot be seen
  // half written.
  return shared->outcome;
}

// Number of threads of this process.
int thread_count() {
  // Linux keeps one directory per thread under /proc/self/task. A detached thread counts until it
  // has ended, which is how a leftover art read shows up.
  int n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// Resident memory of this process in kB.
long resident_kb() {
  // Walks lines of the form "VmRSS:   1234 kB": the first word is the key, and for any other key
  // the rest of the line is dropped so that the next extraction starts on a key again. The result
  // is -1 when the key is not found.
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long kb = 0;
      in >> kb;
      return kb;
    }
    in.ignore(4096, '\n');
  }
  return -1;
}

// Album-art sources that never end or are far too large: /dev/zero, a FIFO nobody writes to,
// a sparse file of 2 GB and one just over the 16 MB limit.
struct EndlessArt {
  // Writes into dir, which must exist and outlive the urls. The tests pass the bus directory.
  explicit EndlessArt(const fs::path& dir) {
    const fs::path fifo = dir / "silent.fifo";
    mkfifo(fifo.c_str(), 0600);
    const fs::path sparse = dir / "sparse-2g.png";
    // The temporary stream is closed at the end of this statement, so the one byte is on file
    // before the resize. Extending the file then leaves a hole, and the 2 GB take almost no disk
    // space on file systems with sparse files.
    std::ofstream(sparse).put('x');
    fs::resize_file(sparse, 2ULL * 1024 * 1024 * 1024);
    const fs::path over = dir / "over-cap.png";
    std::ofstream(over).put('x');
    // 16 * 1024 * 1024 + 1 = 16777217 bytes, the smallest size above the limit.
    fs::resize_file(over, 16ULL * 1024 * 1024 + 1);
    urls = {"file:///dev/zero", "file://" + fifo.string(), "file://" + sparse.string(),
            "file://" + over.string()};
  }
  std::vector<std::string> urls;
};

// The second number is the limit on one album art fetch; the first keeps polling quick enough for
// the waits in these tests.
constexpr MediaSamplerTimings FAST{0.05, 6.0};

// Gives each test a session bus of its own, so players of one test cannot be found by another.
// Players made in a test body are destroyed before the fixture, hence before the bus they are
// connected to.
class Mpris : public ::testing::Test {
 protected:
  void SetUp() override {
    bus = std::make_unique<SessionBus>();
    if (!bus->started()) {
      // Skipping in SetUp returns from this function, and GoogleTest then does not run the test
      // body, so tests may use the bus without checking it again.
      GTEST_SKIP() << bus->why_not();
    }
  }
  std::unique_ptr<ScriptedPlayer> player(const std::string& name, const std::string& json) {
    auto p = std::make_unique<ScriptedPlayer>(*bus, name, json);
    // EXPECT and not ASSERT, because a fatal assertion can stand only in a function that returns
    // void. The player is returned even if it did not start.
    EXPECT_TRUE(p->started()) << "scripted player " << name << " did not start";
    return p;
  }
  std::unique_ptr<SessionBus> bus;
};

TEST_F(Mpris, NoPlayerMeansNoSession) {
  auto manager = platform::request_media_session_manager();
  // Having no player is a normal answer, a null session and no exception. The next check keeps it
  // apart from a platform where sessions are not supported at all.
  EXPECT_EQ(manager->current_session(), nullptr);
  EXPECT_FALSE(platform::media_sessions_unsupported_reason().has_value());
}

TEST_F(Mpris, ReadsTheScriptedPlayersState) {
  // length and position are given in seconds here, while MPRIS itself carries microseconds: 245.5
  // s travels as 245500000 and must come back as 245.5.
  const auto p = player("alpha", R"({"status": "Playing", "title": "Gdańsk Nights",
      "artist": ["First", "Second"], "length": 245.5, "position": 12.25})");
  auto manager = platform::request_media_session_manager();
  const auto session = manager->current_session();
  ASSERT_NE(session, nullptr);
  const auto props = session->properties();
  EXPECT_EQ(props.title, "Gdańsk Nights");
  // MPRIS sends artists as a list, and the session joins them with a comma and a space.
  EXPECT_EQ(props.artist, "First, Second");
  // No art_url was configured, so there is no thumbnail object at all. A bad address behaves
  // differently: it gives an object whose read throws.
  EXPECT_EQ(props.thumbnail, nullptr);
  const auto timeline = session->timeline();
  ASSERT_TRUE(timeline.position_seconds.has_value());
  EXPECT_DOUBLE_EQ(*timeline.position_seconds, 12.25);
  ASSERT_TRUE(timeline.end_time_seconds.has_value());
  EXPECT_DOUBLE_EQ(*timeline.end_time_seconds, 245.5);
  EXPECT_EQ(session->playback_info().status_name, "Playing");
}

TEST_F(Mpris, AcceptsTheTypesRealPlayersSend) {
  struct Case {
    std::string json;
    std::optional<std::string> title;
    std::optional<std::string> artist;
    std::optional<double> length;
  };
  // The type letters are D-Bus signatures: x and t are signed and unsigned 64-bit integers, i a
  // 32-bit integer, d a double, s a string and as a list of strings. An empty artist list gives an
  // empty text, whereas a field that is not sent gives no value.
  const Case cases[] = {
      {R"({"length": 100, "length_type": "t"})", "T", "A", 100.0},
      {R"({"length": 100.5, "length_type": "d"})", "T", "A", 100.5},
      {R"({"length": 100, "length_type": "i"})", "T", "A", 100.0},
      {R"({"artist": "Plain", "artist_type": "s"})", "T", "Plain", 100.0},
      {R"({"artist": []})", "T", "", 100.0},
      {R"({"title_type": "i"})", std::nullopt, "A", 100.0},  // a number as title: ignored
      {R"({"title": null, "artist": null, "length": null})", std::nullopt, std::nullopt,
       std::nullopt},
  };
  const auto p = player("odd", R"({"status": "Playing", "title": "T", "artist": "A",
      "length": 100})");
  auto manager = platform::request_media_session_manager();
  for (const auto& c : cases) {
    // configure changes just the fields it names, so the base values and types are put back first.
    // Without this a case would inherit, for example, the length_type of the one before it.
    p->configure(R"({"title": "T", "artist": "A", "length": 100, "length_type": "x",
        "artist_type": "as", "title_type": "s"})");
    p->configure(c.json);
    const auto session = manager->current_session();
    ASSERT_NE(session, nullptr);
    const auto props = session->properties();
    EXPECT_EQ(props.title, c.title) << c.json;
    EXPECT_EQ(props.artist, c.artist) << c.json;
    EXPECT_EQ(session->timeline().end_time_seconds, c.length) << c.json;
  }
}

TEST_F(Mpris, CurrentIsPlayingBeforePausedBeforeOthers) {
  const auto a = player("aaa", R"({"status": "Paused", "title": "from aaa"})");
  const auto m = player("mmm", R"({"status": "Stopped", "title": "from mmm"})");
  const auto z = player("zzz", R"({"status": "Playing", "title": "from zzz"})");
  auto manager = platform::request_media_session_manager();
  // Asks the manager anew on each call, because the choice of the current session is what changes
  // between the checks.
  const auto title = [&] {
    auto session = manager->current_session();
    return session ? session->properties().title.value_or("") : std::string("none");
  };
  EXPECT_EQ(title(), "from zzz");
  // Now aaa is paused while mmm and zzz are stopped.
  z->configure(R"({"status": "Stopped"})");
  EXPECT_EQ(title(), "from aaa");  // paused beats stopped
  a->configure(R"({"status": "Stopped"})");
  // All stopped: the previous choice stays current rather than jumping by name.
  EXPECT_EQ(title(), "from aaa");
  // A playing player takes over even from a previous choice that was being kept.
  m->configure(R"({"status": "Playing"})");
  EXPECT_EQ(title(), "from mmm");
}

TEST_F(Mpris, ManagerReconnectsAfterTheBusRestarts) {
  auto manager = platform::request_media_session_manager();
  {
    // The scope ends this player before the bus it is connected to is restarted. Asking for its
    // session first makes sure that the manager has really used the old bus.
    const auto before = player("early", R"({"status": "Playing", "title": "Before"})");
    ASSERT_NE(manager->current_session(), nullptr);
  }
  bus->restart();
  ASSERT_TRUE(bus->started());
  const auto after = player("later", R"({"status": "Playing", "title": "After"})");
  // The same manager object must find the new player on the first call; there is no retry here.
  const auto session = manager->current_session();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->properties().title, "After");
}

TEST_F(Mpris, PlayerVanishingMidPollIsAFailureOfThatPoll) {
  // quit_on_getall makes the player leave the bus when its properties are asked for together.
  // Finding the session does not trigger it, so the failure falls into properties() below.
  const auto p = player("leaving", R"({"status": "Playing", "title": "Bye",
      "quit_on_getall": true})");
  auto manager = platform::request_media_session_manager();
  const auto session = manager->current_session();
  ASSERT_NE(session, nullptr);
  EXPECT_THROW(session->properties(), platform::MediaSessionError);
  // Afterwards the lost player is simply no session, not a lasting error. The wait allows for the
  // time until its name is gone from the bus.
  EXPECT_TRUE(wait_until([&] { return manager->current_session() == nullptr; }));
}

TEST_F(Mpris, ThumbnailsFromFilesAndDataUrls) {
  const std::string png_b64 = base64_encode(fixture_bytes("one_pixel.png"));
  struct Case {
    std::string url;
    std::vector<std::uint8_t> bytes;
  };
  // The last case has no base64 marker, so its text is percent-decoded: Hello%20art becomes nine
  // bytes with a space in the middle.
  const Case cases[] = {
      {fixture_url("gradient_120.jpg"), fixture_bytes("gradient_120.jpg")},
      {"data:image/png;base64," + png_b64, fixture_bytes("one_pixel.png")},
      {"data:text/plain,Hello%20art", {'H', 'e', 'l', 'l', 'o', ' ', 'a', 'r', 't'}},
  };
  const auto p = player("art", R"({"status": "Playing", "title": "Art"})");
  auto manager = platform::request_media_session_manager();
  for (const auto& c : cases) {
    // The addresses are pasted into the JSON unescaped, which works because they hold no quote or
    // backslash.
    p->configure("{\"art_url\": \"" + c.url + "\"}");
    const auto props = manager->current_session()->properties();
    ASSERT_NE(props.thumbnail, nullptr) << c.url.substr(0, 40);
    EXPECT_EQ(props.thumbnail->read(), c.bytes) << c.url.substr(0, 40);
  }
  // In order: a file that is missing, a host under the reserved .invalid domain, a scheme that is
  // not supported, a file address naming another host, and broken base64. The thumbnail is still
  // handed out for each of them and the error comes at the read, so title and artist are not lost
  // to bad art.
  for (const std::string url :
       {"file:///nonexistent/cover.png", "https://host.invalid/a.png", "ftp://host/cover.png",
        "file://otherhost/cover.png", "data:image/png;base64,@@@@"}) {
    p->configure("{\"art_url\": \"" + url + "\"}");
    const auto props = manager->current_session()->properties();
    ASSERT_NE(props.thumbnail, nullptr) << url;
    EXPECT_THROW(props.thumbnail->read(), std::exception) << url;
  }
  // An empty address counts as no art, unlike the bad ones above.
  p->configure(R"({"art_url": ""})");
  EXPECT_EQ(manager->current_session()->properties().thumbnail, nullptr);
}

// A large cover file is read into one buffer of its size: one that grew on the last chunk would
// have held the file twice, which for a 13 MB cover is most of what a track change costs.
TEST_F(Mpris, FileArtIsReadWithoutGrowingTheBuffer) {
  constexpr std::size_t SIZE = 1000003;  // not a whole number of read chunks
  const std::string path = (bus->dir() / "large-cover.bin").string();
  // The temporary stream is closed at the end of the statement, so the file has its full size
  // before the player announces it.
  std::ofstream(path, std::ios::binary) << std::string(SIZE, 'x');
  const auto p = player("large", R"({"status": "Playing", "title": "Large"})");
  p->configure("{\"art_url\": \"file://" + path + "\"}");
  auto manager = platform::request_media_session_manager();
  const auto props = manager->current_session()->properties();
  ASSERT_NE(props.thumbnail, nullptr);
  const std::vector<std::uint8_t> bytes = props.thumbnail->read();
  EXPECT_EQ(bytes.size(), SIZE);
  // The slack of 65536 bytes lets the capacity reach 1065539, which leaves room for a spare block
  // but not for a second copy of the file.
  EXPECT_LE(bytes.capacity(), SIZE + std::size_t{64} * 1024)
      << "the buffer was moved to a larger one";
}

TEST_F(Mpris, ArtThatNeverEndsOrIsTooLargeIsRefusedAtOnce) {
  const EndlessArt art(bus->dir());
  const auto p = player("endless", R"({"status": "Playing", "title": "Endless"})");
  auto manager = platform::request_media_session_manager();
  for (const auto& url : art.urls) {
    p->configure("{\"art_url\": \"" + url + "\"}");
    const auto props = manager->current_session()->properties();
    ASSERT_NE(props.thumbnail, nullptr) << url;
    // The read runs on its own thread because a regression here would block for good, for instance
    // in opening the FIFO; the test then fails after 5 seconds and does not hang.
    const auto outcome = read_within(props.thumbnail, 5.0);
    ASSERT_TRUE(outcome.has_value()) << url << " is still being read";
    EXPECT_TRUE(outcome->threw) << url << " gave " << outcome->bytes << " bytes";
  }
  // A cancelled read of a normal file gives up instead of handing out bytes nobody waits for.
  p->configure("{\"art_url\": \"" + fixture_url("white_4000.png") + "\"}");
  const auto thumbnail = manager->current_session()->properties().thumbnail;
  ASSERT_NE(thumbnail, nullptr);
  // The flag is set before the read starts, so the outcome does not depend on timing.
  const std::atomic<bool> cancelled{true};
  EXPECT_THROW(thumbnail->read(cancelled), platform::MediaSessionError);
  // The cancel belongs to that one call: the same thumbnail can be read in full afterwards.
  EXPECT_EQ(thumbnail->read(), fixture_bytes("white_4000.png"));
}

TEST_F(Mpris, SamplerRefusesEndlessArtWithoutWaitingOrGrowing) {
  const EndlessArt art(bus->dir());
  const auto p = player("endless", R"({"status": "Playing", "title": "Start"})");
  // Set up before the sampler, so that the refusals it logs from its first poll on are counted.
  test::LineCapture lines(test::LineCapture::TRACING);
  // The production limit on one fetch: a refusal must come well before it.
  MediaSampler sampler(platform_media_backend(), steady_clock(), {0.05, 6.0});
  sampler.set_enabled(true);
  sampler.start();
  // Once the first title has arrived the sampler's own thread is running, so it is part of the
  // baseline taken next and not mistaken for a leftover.
  ASSERT_TRUE(wait_until([&] { return sampler.get_state().title == "Start"; }));
  const int threads_before = thread_count();
  const long memory_before = resident_kb();
  int refused = 0;
  for (std::size_t i = 0; i < art.urls.size(); ++i) {
    const std::string title = "Endless " + std::to_string(i);
    p->configure("{\"title\": \"" + title + "\", \"art_url\": \"" + art.urls[i] + "\"}");
    // Each address must add exactly one line to the log: after the second the count has to be 2.
    // The new title sent along makes it a new track.
    ++refused;
    // The wait of 3 s is half the fetch limit of 6 s, so a fetch that ended by its time-out would
    // come too late to pass.
    EXPECT_TRUE(wait_until(
        [&] { return lines.count_prefix("[media] cover decode failed: ") == refused; }, 3.0))
        << art.urls[i];
  }
  EXPECT_EQ(lines.count_prefix("[media] album art fetch timed out"), 0);
  // Threads that fetched the refused art may take a moment to end, hence a wait; a read stuck on
  // the FIFO would keep the count above the baseline.
  EXPECT_TRUE(wait_until([&] { return thread_count() <= threads_before; }, 3.0))
      << thread_count() << " threads, " << threads_before << " before";
  // 64 * 1024 kB is 64 MB, far below what loading the 2 GB file would take.
  EXPECT_LT(resident_kb() - memory_before, 64 * 1024) << "kB grown";
  // A normal file still works.
  p->configure("{\"title\": \"Normal\", \"art_url\": \"" + fixture_url("one_pixel.png") + "\"}");
  std::optional<std::string> cover;
  // The predicate stores what it takes, so the cover is kept from the very call that found it.
  EXPECT_TRUE(wait_until([&] { return (cover = sampler.take_cover()).has_value(); }));
  sampler.stop();
}

// --- Album art streamed from its file into the decoder ---

void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  // Truncating rewrites the file in place, so a reader that has it open sees the new bytes. The
  // "rewritten.png" case depends on this. The stream is closed when the statement ends, so the
  // data is written out before the function returns.
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> noise_rgb(int width, int height) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  // The fixed start value gives the same pixels on every run. Noise hardly compresses, so a PNG of
  // it stays close to width * height * 3 bytes, which the tests use to reach a wanted file size.
  std::uint32_t state = 12345;
  for (auto& v : rgb) {
    state = state * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat after short periods.
    v = static_cast<std::uint8_t>(state >> 24);
  }
  return rgb;
}

// Interlaced and decoded to RGB larger than the decoder's 16 MB band (so read more than once),
// yet about 1 MB as a file.
std::vector<std::uint8_t> two_band_png(bool inverse) {
  // As RGB the image takes 3000 * 3000 * 3 = 27000000 bytes, above one band, but at one bit a
  // pixel it is 1125000 bytes before compression. The pattern has cells of 7 by 5 pixels, and
  // inverse flips each pixel, so a row from the wrong variant differs in all its pixels.
  return test::write_bilevel_png(
      3000, 3000, true, [inverse](int x, int y) { return (((x / 7) ^ (y / 5)) & 1) != inverse; });
}

// The cover, or the error text, that the bytes or the source give.
template <typename Input>
std::string cover_or_error(Input&& input) {
  // Turning a failure into a text lets two decodes be compared with one equality check, successes
  // and errors alike. The prefix is what the test looks for to tell them apart.
  try {
    return encode_cover(input);
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

// Records a hash of the rows and, once, runs a change to the file when the first row arrives:
// the decoder is then in the middle of its input.
struct FirstRowHook : platform::ImageRowSink {
  std::function<void()> at_first_row;
  int rows = 0;
  std::uint64_t hash = 1469598103934665603ULL;
  void start(int, int, int) override {}
  void row(std::span<const std::uint8_t> pixels) override {
    // The count goes up before the hook is looked at, so rows is right also for a sink without a
    // hook, and the hook cannot run a second time.
    if (rows++ == 0 && at_first_row) {
      at_first_row();
    }
    for (const std::uint8_t v : pixels) {
      hash = (hash ^ v) * 1099511628211ULL;
    }
  }
};

// Adds one player and a manager that the file tests share. Members of this class are destroyed
// before the bus held by the base class.
class MprisFileArt : public Mpris {
 protected:
  void SetUp() override {
    Mpris::SetUp();
    // A skip in the base SetUp returns only from that function. Without this check the player
    // would be started on a bus that is not there.
    if (!IsSkipped()) {
      art_player = player("file-art", R"({"status": "Playing", "title": "File art"})");
      manager = platform::request_media_session_manager();
    }
  }
  std::shared_ptr<platform::Thumbnail> thumbnail_of(const fs::path& path) {
    // The new address is set before the properties are read, and they are read anew on each call,
    // so the thumbnail belongs to this path and not to the one before.
    art_player->configure("{\"art_url\": \"file://" + path.string() + "\"}");
    auto thumbnail = manager->current_session()->properties().thumbnail;
    EXPECT_NE(thumbnail, nullptr) << path;
    return thumbnail;
  }
  std::unique_ptr<ScriptedPlayer> art_player;
  std::unique_ptr<platform::MediaSessionManager> manager;
  // For reads that are not to be cancelled. It is held by the fixture so that it outlives the
  // sources the tests open with it.
  const std::atomic<bool> never{false};
};

// The daemon decodes a local file as it reads it; the cover, or the refusal with its text, is
// the one the same bytes in memory give, whatever the format and however often it is read.
TEST_F(MprisFileArt, StreamedFileGivesTheCoverOrErrorOfItsBytes) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {"gradient_2112x1584.jpg", fixture_bytes("gradient_2112x1584.jpg")},  // several chunks
      {"gradient_120.jpg", fixture_bytes("gradient_120.jpg")},
      {"cmyk_dark_red.jpg", fixture_bytes("cmyk_dark_red.jpg")},
      {"white_4000.png", fixture_bytes("white_4000.png")},
      {"palette_transparent.png", fixture_bytes("palette_transparent.png")},
      {"plain.png", test::write_png(noise_rgb(300, 200), 300, 200, false)},
      {"interlaced.png", test::write_png(noise_rgb(300, 200), 300, 200, true)},
      {"two_bands.png", two_band_png(false)},
      {"truncated.jpg", fixture_bytes("truncated.jpg")},
      {"cut.png",
       [] {
         auto png = test::write_png(noise_rgb(300, 200), 300, 200, true);
         // Half of an interlaced file: the early passes are there and the later ones are missing.
         png.resize(png.size() / 2);
         return png;
       }()},
      {"not_an_image.txt", fixture_bytes("not_an_image.txt")},
      {"empty.png", {}},
  };
  for (const Case& c : cases) {
    const fs::path path = bus->dir() / c.name;
    write_file(path, c.bytes);
    const auto thumbnail = thumbnail_of(path);
    ASSERT_NE(thumbnail, nullptr);
    // Opening succeeds even for the empty file and the text file; they are refused in the decode,
    // where the error text can be compared.
    const auto source = thumbnail->open_source(never);
    ASSERT_NE(source, nullptr) << c.name;
    const std::string streamed = cover_or_error(*source);
    const std::string whole = cover_or_error(c.bytes);
    EXPECT_EQ(streamed, whole) << c.name;
    // Equality alone would also hold if both ways failed alike on a good image, so the names that
    // must be refused are spelled out.
    const bool refused = c.name == "truncated.jpg" || c.name == "cut.png" ||
                         c.name == "not_an_image.txt" || c.name == "empty.png";
    // rfind with position 0 matches at the start of the text only, so it is a test for the prefix.
    EXPECT_EQ(streamed.rfind("error: ", 0) == 0, refused)
        << c.name << ": " << streamed.substr(0, 80);
  }
}

// A file changed under a decode in progress ends it with an error that says what happened, or,
// replaced by another file, is decoded from the file that was opened.
TEST_F(MprisFileArt, FileChangedWhileStreamedFailsCleanly) {
  // Both the cases below and their lambdas use dir, big and jpeg by reference or by copy, so these
  // are declared before the table.
  const fs::path dir = bus->dir();
  struct Case {
    std::string name;
    std::vector<std::uint8_t> initial;            // the file as it is opened
    std::function<void(const fs::path&)> change;  // done at the first decoded row
    std::string error;                            // empty: the decode succeeds
  };
  // 2400 * 2400 * 3 = 17280000 bytes of noise, which is above the limit of 16777216 and does not
  // shrink below it as a PNG.
  const auto big = test::write_png(noise_rgb(2400, 2400), 2400, 2400, false);  // 17 MB
  const auto jpeg = fixture_bytes("gradient_2112x1584.jpg");
  const auto plain = test::write_png(noise_rgb(300, 300), 300, 300, false);
  // The first case opens with 1 MB and grows past the limit; the next two are cut under the
  // reader. The last two use the image of two bands, because the decoder must go back to the file
  // after its first row. One overwrites the open file itself; the other only gives its name to a
  // new file.
  const std::vector<Case> cases = {
      {"grows.png",
       std::vector<std::uint8_t>(big.begin(), big.begin() + std::ptrdiff_t{1024} * 1024),
       [&](const fs::path& path) {
         std::ofstream(path, std::ios::binary | std::ios::app)
             .write(reinterpret_cast<const char*>(big.data()) + std::ptrdiff_t{1024} * 1024,
                    static_cast<std::streamsize>(big.size() - std::size_t{1024} * 1024));
       },
       "is larger than 16 MB"},
      {"shrinks.png", plain, [](const fs::path& path) { fs::resize_file(path, 100000); },
       "cannot decode PNG: image file is truncated"},
      {"shrinks.jpg", jpeg, [](const fs::path& path) { fs::resize_file(path, 70000); },
       "cannot decode JPEG: Premature end of JPEG file"},
      {"rewritten.png", two_band_png(false),
       [](const fs::path& path) { write_file(path, two_band_png(true)); },
       "changed while it was read"},
      {"renamed-over.png", two_band_png(false),
       [&](const fs::path& path) {
         write_file(dir / "other.png", two_band_png(true));
         // Renaming within one directory swaps the name and leaves the opened file intact, so the
         // source goes on reading the old bytes.
         fs::rename(dir / "other.png", path);
       },
       ""},
  };
  for (const Case& c : cases) {
    const fs::path path = dir / c.name;
    write_file(path, c.initial);
    const auto thumbnail = thumbnail_of(path);
    ASSERT_NE(thumbnail, nullptr);
    const auto source = thumbnail->open_source(never);
    ASSERT_NE(source, nullptr) << c.name;
    FirstRowHook hook;
    // Runs inside decode_image_rows, on the first row the sink gets, so c and path are still alive
    // when it is called.
    hook.at_first_row = [&] { c.change(path); };
    std::string error;
    try {
      platform::decode_image_rows(*source, platform::PixelFormat::RGB, hook);
    } catch (const std::exception& e) {
      error = e.what();
    }
    // Had no row arrived, the change would not have been made and an error would prove nothing
    // about it.
    ASSERT_EQ(hook.rows > 0, true) << c.name << " never reached its first row: " << error;
    if (c.error.empty()) {
      EXPECT_EQ(error, "") << c.name;
      FirstRowHook original;
      // Decodes the bytes as they were before the change. The same hash and row count show that no
      // row came from the file renamed over it.
      platform::decode_image_rows(c.initial, platform::PixelFormat::RGB, original);
      EXPECT_EQ(hook.hash, original.hash) << c.name << " mixed two files";
      EXPECT_EQ(hook.rows, original.rows) << c.name;
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    }
  }
  // A cancel ends a streamed read as it ends a whole one.
  const fs::path path = dir / "cancelled.png";
  write_file(path, plain);
  const std::atomic<bool> cancelled{true};
  // For a file, opening succeeds with the flag already set; the cancel shows at the first read,
  // inside encode_cover. Art over HTTP refuses in open_source itself.
  const auto source = thumbnail_of(path)->open_source(cancelled);
  ASSERT_NE(source, nullptr);
  EXPECT_THROW(encode_cover(*source), platform::MediaSessionError);
}

// Numbers no real player should send: negative, beyond any track, infinite, not a number.
// The board gets 0 to 24 h, and 0 for what is not finite.
TEST_F(Mpris, SamplerClampsOutlandishPositionsAndLengths) {
  struct Case {
    std::string numbers;
    double position;
    double duration;
  };
  // Raw numbers are microseconds: 10000000 gives 10 s, and the largest 64-bit values, trillions of
  // seconds, are cut to 24 h = 86400 s. A huge but finite 1e300 is cut as well, while NaN and both
  // infinities become 0.
  const Case cases[] = {
      {R"("position_raw": -5000000, "position_type": "x", "length_raw": -5000000,
          "length_type": "x")",
       0.0, 0.0},
      {R"("position_raw": 10000000, "position_type": "x",
          "length_raw": 18446744073709551615, "length_type": "t")",
       10.0, 86400.0},
      {R"("position_raw": 9223372036854775807, "position_type": "x",
          "length_raw": 9223372036854775807, "length_type": "x")",
       86400.0, 86400.0},
      {R"("position_raw": NaN, "position_type": "d", "length_raw": Infinity,
          "length_type": "d")",
       0.0, 0.0},
      {R"("position_raw": 1e300, "position_type": "d", "length_raw": -Infinity,
          "length_type": "d")",
       86400.0, 0.0},
      {R"("position_raw": 30000000, "position_type": "x", "length_raw": NaN,
          "length_type": "d")",
       30.0, 0.0},
  };
  // Paused, so the position does not run on between polls and can be compared exactly.
  const auto p = player("numbers", R"({"status": "Paused", "title": "Start"})");
  MediaSampler sampler(platform_media_backend(), steady_clock(), FAST);
  sampler.set_enabled(true);
  sampler.start();
  int index = 0;
  for (const auto& c : cases) {
    const std::string title = "Case " + std::to_string(index++);
    p->configure("{\"title\": \"" + title + "\", " + c.numbers + "}");
    // The title is sent together with the numbers and is different for each case, so once it shows
    // up the state comes from a poll that saw these numbers.
    ASSERT_TRUE(wait_until([&] { return sampler.get_state().title == title; })) << c.numbers;
    const MediaState s = sampler.get_state();
    EXPECT_EQ(s.position_seconds, c.position) << c.numbers;
    EXPECT_EQ(s.duration_seconds, c.duration) << c.numbers;
  }
  sampler.stop();
}

// Texts are cut at 4096 bytes as they come off the bus, never inside a UTF-8 sequence.
TEST_F(Mpris, HugeTextsAreCutWhenRead) {
  const std::string euro = "\xe2\x82\xac";  // three bytes: 4096 is no multiple of them
  const auto p = player("wordy", R"({"status": "Playing", "title": "\u20ac",
      "title_repeat": 2000000, "artist": ["abc", "def"]})");
  // Joined, the artists make 3000 + 2 + 3000 = 6002 bytes. The cut at 4096 leaves the first name,
  // the separator and 1094 bytes of the second.
  std::string long_artist_a(3000, 'a');
  std::string long_artist_b(3000, 'b');
  p->configure("{\"artist\": [\"" + long_artist_a + "\", \"" + long_artist_b +
               "\"], \"art_url\": \"file:///" + std::string(10000, 'x') + "\"}");
  auto manager = platform::request_media_session_manager();
  const auto props = manager->current_session()->properties();
  ASSERT_TRUE(props.title.has_value());
  std::string expected_title;
  // 4096 / 3 is 1365 whole signs, which makes 4095 bytes; one more byte would start a sequence
  // that is not finished.
  for (int i = 0; i < 4096 / 3; ++i) {
    expected_title += euro;
  }
  EXPECT_EQ(props.title->size(), 4095u);
  // Compared inside EXPECT_TRUE so that a failure does not print thousands of bytes.
  EXPECT_TRUE(*props.title == expected_title);
  ASSERT_TRUE(props.artist.has_value());
  EXPECT_EQ(*props.artist, (long_artist_a + ", " + long_artist_b).substr(0, 4096));
  ASSERT_NE(props.thumbnail, nullptr);
  EXPECT_LE(props.thumbnail->describe().size(), 4096u + 5u) << "file + path";

  MediaSampler sampler(platform_media_backend(), steady_clock(), FAST);
  sampler.set_enabled(true);
  sampler.start();
  ASSERT_TRUE(wait_until([&] { return !sampler.get_state().artist.empty(); }));
  // The sampler rewrites texts, as it turns "Café" into "Cafe", so the length may differ from the
  // 4095 bytes read off the bus. The bound allows a factor of four.
  EXPECT_LE(sampler.get_state().title.size(), 4096u * 4);
  sampler.stop();
}

TEST_F(Mpris, ThumbnailsOverHttp) {
  const fs::path fixtures = testing::source_dir() / "tests/fixtures/media";
  const fs::path log = bus->dir() / "http.log";
  // Port 0 lets the system pick a free port, so test runs side by side do not collide. With -u the
  // server's start line reaches the log at once and does not sit in a buffer.
  testing::ChildProcess server({"/usr/bin/python3", "-u", "-m", "http.server", "--bind",
                                "127.0.0.1", "--directory", fixtures.string(), "0"},
                               log);
  std::string port;
  const bool up = wait_until([&] {
    std::ifstream in(log);
    std::ostringstream content;
    content << in.rdbuf();
    const std::string text = content.str();
    const auto at = text.find(" port ");
    if (at == std::string::npos) {
      return false;
    }
    // " port " is six characters long, so the number starts at at + 6 and runs to the next space:
    // from "port 43211 (" this takes 43211.
    port = text.substr(at + 6, text.find(' ', at + 6) - at - 6);
    return true;
  });
  if (!up) {
    GTEST_SKIP() << "python3 http.server did not start";
  }
  const std::string base = "http://127.0.0.1:" + port + "/";
  const auto p = player("web",
                        "{\"status\": \"Playing\", \"title\": \"Web\", "
                        "\"art_url\": \"" +
                            base + "gradient_120.jpg\"}");
  auto manager = platform::request_media_session_manager();
  auto props = manager->current_session()->properties();
  ASSERT_NE(props.thumbnail, nullptr);
  EXPECT_EQ(props.thumbnail->read(), fixture_bytes("gradient_120.jpg"));
  // The download kept aside and read back piece by piece, twice, gives the same bytes.
  const std::atomic<bool> never{false};
  auto source = props.thumbnail->open_source(never);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(drain(*source), fixture_bytes("gradient_120.jpg"));
  // The first drain left the source at its end; without going back the second would give nothing.
  source->rewind();
  EXPECT_EQ(drain(*source), fixture_bytes("gradient_120.jpg"));
  const std::atomic<bool> cancelled{true};
  // Here the download happens while the source is opened, so a cancel is already an error at this
  // point.
  EXPECT_THROW(props.thumbnail->open_source(cancelled), platform::MediaSessionError);

  p->configure("{\"art_url\": \"" + base + "missing.png\"}");
  props = manager->current_session()->properties();
  ASSERT_NE(props.thumbnail, nullptr);
  // The server answers 404 for this name. Its error page must not be handed out as image bytes,
  // whichever way the art is read.
  EXPECT_THROW(props.thumbnail->read(), std::exception);
  EXPECT_THROW(props.thumbnail->open_source(never), std::exception);
}

TEST_F(Mpris, MediaKeysCallTheCurrentPlayer) {
  // Comes first by name but is stopped, so the keys must follow the playback status and not the
  // order of names.
  const auto quiet = player("aaa", R"({"status": "Stopped", "title": "quiet"})");
  const auto p = player("keys", R"({"status": "Playing", "title": "Keys"})");
  auto keys = make_media_keys();
  keys->press("nexttrack");
  keys->press("prevtrack");
  keys->press("playpause");
  // The calls are listed in the order they came, so this checks the mapping of names to MPRIS
  // methods and that none was sent twice or lost.
  EXPECT_EQ(p->calls(), "Next,Previous,PlayPause");
  EXPECT_EQ(quiet->calls(), "");
  EXPECT_THROW(keys->press("volumeup"), platform::KeyPressError);
}

TEST_F(Mpris, MediaKeyWithoutAPlayerFailsClearly) {
  // Making the keys without a player on the bus works; the player is looked for at the press. That
  // is why the same object succeeds further down.
  auto keys = make_media_keys();
  try {
    keys->press("playpause");
    FAIL() << "a key press without a player succeeded";
  } catch (const platform::KeyPressError& exc) {
    // The text is checked as well as the type, since an unknown key name throws the same type.
    EXPECT_NE(std::string(exc.what()).find("no media player"), std::string::npos) << exc.what();
  }
  // A player that appears later is found.
  const auto p = player("late", R"({"status": "Paused", "title": "Late"})");
  keys->press("playpause");
  EXPECT_EQ(p->calls(), "PlayPause");
}

TEST_F(Mpris, SamplerFollowsAScriptedPlayer) {
  const auto p = player("sampled",
                        "{\"status\": \"Playing\", \"title\": \"Caf\\u00e9\", "
                        "\"artist\": \"Band\", \"length\": 300, \"position\": 42, "
                        "\"art_url\": \"" +
                            data_url("one_pixel.png") + "\"}");
  test::LineCapture lines(test::LineCapture::TRACING);
  // Built with its default arguments and never started: it is there for the check of available().
  MediaSampler sampler;
  ASSERT_TRUE(sampler.available());
  MediaSampler fast(platform_media_backend(), steady_clock(), FAST);
  fast.set_enabled(true);
  fast.start();
  // The title was sent with an accent and arrives without it.
  ASSERT_TRUE(wait_until([&] { return fast.get_state().title == "Cafe"; }));
  MediaState s = fast.get_state();
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.artist, "Band");
  EXPECT_DOUBLE_EQ(s.duration_seconds, 300.0);
  // Not an exact comparison, because the position of a playing track may have moved on from 42.
  EXPECT_GE(s.position_seconds, 42.0);
  std::optional<std::string> cover;
  ASSERT_TRUE(wait_until([&] { return (cover = fast.take_cover()).has_value(); }));
  EXPECT_EQ(*cover, encode_cover(fixture_bytes("one_pixel.png")));

  // A 500-character title with a bar, then art that is no image: logged, polling goes on.
  const std::string long_title = std::string(300, 'x') + "|" + std::string(199, 'y');
  p->configure("{\"title\": \"" + long_title + "\", \"art_url\": \"" +
               fixture_url("not_an_image.txt") + "\"}");
  ASSERT_TRUE(wait_until([&] { return fast.get_state().title == long_title; }));
  ASSERT_TRUE(wait_until([&] { return 0 < lines.count_prefix("[media] cover decode failed: "); }));
  // The cover of the first track was taken above, so a value here could only have come from the
  // text file.
  EXPECT_FALSE(fast.take_cover().has_value());
  p->configure("{\"title\": \"Truncated\", \"art_url\": \"" + fixture_url("truncated.jpg") + "\"}");
  ASSERT_TRUE(wait_until([&] { return fast.get_state().title == "Truncated"; }));
  p->configure("{\"title\": \"Huge\", \"art_url\": \"" + fixture_url("white_4000.png") + "\"}");
  // This image is much larger than the others, so its decode gets 30 s.
  ASSERT_TRUE(wait_until([&] { return fast.take_cover().has_value(); }, 30.0));

  p->configure(R"({"status": "Paused"})");
  ASSERT_TRUE(wait_until([&] { return fast.get_state().status == 2; }));

  // The player vanishes mid-poll: the poll fails, the sampler goes on and reports nothing.
  p->configure(R"({"quit_on_getall": true})");
  ASSERT_TRUE(wait_until([&] { return 0 < lines.count_prefix("Media poll failed: "); }));
  // Status 0 stands for no player, after 1 for playing and 2 for paused.
  ASSERT_TRUE(wait_until([&] { return fast.get_state().status == 0; }));
  ASSERT_TRUE(fast.staleness().has_value());
  EXPECT_LT(*fast.staleness(), 1000.0);
  fast.stop();
  // After stop() the staleness is no longer measured: it is the fixed value 1000000000.0, where it
  // was below 1000 before.
  EXPECT_DOUBLE_EQ(*fast.staleness(), 1000000000.0);
}

TEST_F(Mpris, SamplerAndKeysWithMpv) {
  const fs::path dir = testing::make_temp_dir("mpv");
  // The tone lasts 30 s, enough for the steps below while it plays.
  const auto tone = testing::make_tagged_tone(dir, "Test Tone", "Pelorin Band", 30.0);
  if (!tone) {
    // The directory is removed by hand before each skip, because GTEST_SKIP returns from the test
    // at once and the removal at the end is not reached.
    fs::remove_all(dir);
    GTEST_SKIP() << "sox is not installed";
  }
  // Must be in place before mpv starts: the cover next to the tone is what the player announces as
  // its art, and the check below expects exactly this picture.
  fs::copy_file(testing::source_dir() / "tests/fixtures/media/gradient_120.jpg", dir / "cover.jpg");
  testing::MpvPlayer mpv(*bus, *tone);
  if (!mpv.started()) {
    fs::remove_all(dir);
    GTEST_SKIP() << mpv.why_not();
  }
  MediaSampler sampler(platform_media_backend(), steady_clock(), FAST);
  sampler.set_enabled(true);
  sampler.start();
  ASSERT_TRUE(wait_until([&] { return sampler.get_state().title == "Test Tone"; }, 15.0));
  EXPECT_EQ(sampler.get_state().artist, "Pelorin Band");
  EXPECT_EQ(sampler.get_state().status, 1);
  // The length comes from a real audio file, so half a second of difference is allowed.
  EXPECT_NEAR(sampler.get_state().duration_seconds, 30.0, 0.5);
  std::optional<std::string> cover;
  ASSERT_TRUE(wait_until([&] { return (cover = sampler.take_cover()).has_value(); }));
  EXPECT_EQ(*cover, encode_cover(fixture_bytes("gradient_120.jpg")));

  auto keys = make_media_keys();
  keys->press("playpause");
  EXPECT_TRUE(wait_until([&] {
    // Asks mpv itself first and the sampler afterwards, so a failure shows whether the key press
    // did not arrive or the sampler did not follow.
    const auto status = mpv.property("PlaybackStatus");
    return status && status->find("\"Paused\"") != std::string::npos;
  }));
  ASSERT_TRUE(wait_until([&] { return sampler.get_state().status == 2; }));
  const double paused_at = sampler.get_state().position_seconds;
  keys->press("playpause");
  ASSERT_TRUE(wait_until([&] { return sampler.get_state().status == 1; }));
  // Resuming must go on from the paused position and not start the track again.
  EXPECT_GE(sampler.get_state().position_seconds, paused_at);
  // Polling ends before the directory with the tone and its cover is removed.
  sampler.stop();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace pelorin
