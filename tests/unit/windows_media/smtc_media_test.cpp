// The media transport controls backend against a scripted session: a Runtime class DLL built
// beside this test and registered in the Wine prefix, played by the real backend and sampler.
#include <gtest/gtest.h>

#include <windows.h>

#include <roapi.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "listener/media/media_sampler.h"
#include "listener/roles/formatting.h"
#include "platform/image_decoder.h"
#include "platform/media_players.h"
#include "platform/media_session.h"
#include "platform/wide_text.h"
#include "platform/windows/smtc_media_session_manager.h"

namespace pelorin::platform::windows {
namespace {

using namespace std::chrono_literals;
using pelorin::to_clean_ascii;

// The literal is split before "ame" because "a" is a hex digit and would otherwise be taken as
// part of the escape before it.
constexpr const char* TITLE =
    "Caf\xc3\xa9 \xc3\x91"
    "ame";                                                            // "Café Ñame"
constexpr const char* ARTIST = "Bj\xc3\xb6rk \xe2\x80\x94 \xce\xa9";  // "Björk — Ω"

// Builds a path in the test program's own folder, so the working directory doesn't matter. The
// separator is kept by the + 1; if there were none, npos + 1 wraps to 0 and just the name is
// returned.
std::wstring beside_test(const std::wstring& name) {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, length);
  return folder.substr(0, folder.find_last_of(L"\\/") + 1) + name;
}

std::vector<std::uint8_t> file_bytes(const std::wstring& path) {
  std::ifstream in(narrow(path), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Both classes are registered with the same DLL. The registration loop runs over this list, so a
// further class that the fake should serve has to be added here.
const wchar_t* const CLASSES[] = {abi::SESSION_MANAGER_CLASS, abi::DATA_READER_CLASS};

std::wstring class_key(const wchar_t* name) {
  return std::wstring(L"Software\\Microsoft\\WindowsRuntime\\ActivatableClassId\\") + name;
}

// Writes machine-wide keys, so the process needs write access to HKEY_LOCAL_MACHINE. Removal
// ignores the result, which makes it harmless to call when the keys are already gone. A failed
// ASSERT_EQ leaves only this function, not the test that called it.
void register_fake(bool on) {
  const std::wstring dll = beside_test(L"fake_media_session.dll");
  for (const wchar_t* name : CLASSES) {
    if (!on) {
      RegDeleteTreeW(HKEY_LOCAL_MACHINE, class_key(name).c_str());
      continue;
    }
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, class_key(name).c_str(), 0, nullptr, 0, KEY_WRITE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The size is in bytes and includes the terminating null, as REG_SZ data should: a path of 10
    // characters is stored as 22 bytes.
    RegSetValueExW(key, L"DllPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(dll.c_str()),
                   static_cast<DWORD>((dll.size() + 1) * sizeof(wchar_t)));
    const DWORD in_process = 0;
    RegSetValueExW(key, L"ActivationType", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&in_process),
                   sizeof in_process);
    RegCloseKey(key);
  }
}

// The fake's controls, from the same module the Runtime loads.
struct Fake {
  // Takes a script of key=value lines, each ended by a line break. The pointers stay null if the
  // DLL or the export can't be found.
  void (*set)(const char*) = nullptr;
  void (*raise)() = nullptr;
  // Reads a running count by name. The tests compare "cancelled" and "refused" with a value taken
  // beforehand, since the module stays loaded from one test to the next.
  long (*counter)(const char*) = nullptr;
};

Fake load_fake() {
  // The module is not released here, so the function pointers stay valid after this function
  // returns.
  HMODULE module = LoadLibraryW(beside_test(L"fake_media_session.dll").c_str());
  Fake fake;
  if (module != nullptr) {
    fake.set = reinterpret_cast<void (*)(const char*)>(
        reinterpret_cast<void*>(GetProcAddress(module, "fake_media_set")));
    fake.raise = reinterpret_cast<void (*)()>(
        reinterpret_cast<void*>(GetProcAddress(module, "fake_media_raise")));
    fake.counter = reinterpret_cast<long (*)(const char*)>(
        reinterpret_cast<void*>(GetProcAddress(module, "fake_media_counter")));
  }
  return fake;
}

// Runs `body` on a new thread, as the sampler's "media" thread would: nothing initialised.
void on_fresh_thread(const std::function<void()>& body) {
  // Capturing the body by reference is fine because the thread is joined before this function
  // returns. An exception that left the thread function would end the whole program, so it is
  // turned into a test failure. A failed ASSERT inside the body ends only the body; the test goes
  // on after the join.
  std::thread thread([&body] {
    try {
      body();
    } catch (const std::exception& exc) {
      ADD_FAILURE() << "failed: " << exc.what();
    }
  });
  thread.join();
}

class SmtcMediaTest : public ::testing::Test {
 protected:
  // The order counts: the classes have to be registered before a backend asks for them, and _cover
  // has to be set before play(), which writes it into the script.
  void SetUp() override {
    register_fake(true);
    _fake = load_fake();
    ASSERT_NE(_fake.set, nullptr);
    _cover = narrow(beside_test(L"three_bands_300x100.png"));
    play("");
  }
  // Later tests in the same prefix expect the class unregistered, as on a plain system.
  void TearDown() override { register_fake(false); }
  // Sets the full default track and appends the extra lines after it, so a test names only what it
  // wants to differ. Use _fake.set() directly for a script without those defaults.
  void play(const std::string& extra) {
    _fake.set((std::string("title=") + TITLE + "\nartist=" + ARTIST +
               "\nposition=30.5\nend=200.25\nstatus=4\nthumbnail=" + _cover + "\n" + extra)
                  .c_str());
  }
  Fake _fake;
  std::string _cover;
};

TEST_F(SmtcMediaTest, ScriptedTrackReadsBack) {
  on_fresh_thread([&] {
    SmtcMediaSessionManager manager;
    const auto session = manager.current_session();
    ASSERT_TRUE(session);
    const MediaProperties props = session->properties();
    EXPECT_EQ(props.title, std::string(TITLE));
    EXPECT_EQ(props.artist, std::string(ARTIST));
    const TimelineProperties timeline = session->timeline();
    // An absent time becomes -1, which can't equal the expected value, so the check fails cleanly
    // instead of reading an empty optional.
    EXPECT_DOUBLE_EQ(timeline.position_seconds.value_or(-1), 30.5);
    EXPECT_DOUBLE_EQ(timeline.end_time_seconds.value_or(-1), 200.25);
    const PlaybackInfo info = session->playback_info();
    EXPECT_EQ(info.status_name, "Playing");
    EXPECT_EQ(info.status_number, 4);
    ASSERT_TRUE(props.thumbnail);
    const std::vector<std::uint8_t> bytes = props.thumbnail->read();
    // Compares the bytes with the file first, then decodes them, which tells a damaged transfer
    // apart from a decoder problem.
    EXPECT_EQ(bytes, file_bytes(widen(_cover)));
    const DecodedImage image = decode_image(bytes, PixelFormat::RGB);
    EXPECT_EQ(image.width, 300);
    EXPECT_EQ(image.height, 100);
  });
}

TEST_F(SmtcMediaTest, StatusesAndEmptyValues) {
  struct Case {
    int number;
    const char* name;
  };
  for (const Case& c : {Case{0, "Closed"}, Case{1, "Opened"}, Case{2, "Changing"},
                        Case{3, "Stopped"}, Case{4, "Playing"}, Case{5, "Paused"}}) {
    // Goes past play() on purpose. The script holds a status and nothing else, and the checks
    // below count on it replacing the full track that SetUp() played.
    _fake.set(("status=" + std::to_string(c.number) + "\n").c_str());
    on_fresh_thread([&] {
      SmtcMediaSessionManager manager;
      const auto session = manager.current_session();
      ASSERT_TRUE(session);
      EXPECT_EQ(session->playback_info().status_name, c.name);
      // No title, artist, times or thumbnail: all absent.
      const MediaProperties props = session->properties();
      EXPECT_FALSE(props.title);
      EXPECT_FALSE(props.artist);
      EXPECT_FALSE(props.thumbnail);
      EXPECT_FALSE(session->timeline().position_seconds);
      EXPECT_FALSE(session->timeline().end_time_seconds);
    });
  }
}

TEST_F(SmtcMediaTest, NoSessionAndThePlayersList) {
  on_fresh_thread([&] {
    const auto players = list_media_players();
    ASSERT_EQ(players.size(), 1u);
    EXPECT_EQ(players[0].name, "Fake.Player");
    EXPECT_EQ(players[0].status, "Playing");
    // Both lookups are made again after this line, so the new state has to be seen without a
    // restart: no session gives a null pointer and an empty list, not an exception.
    _fake.set("session=none\n");
    SmtcMediaSessionManager manager;
    EXPECT_EQ(manager.current_session(), nullptr);
    EXPECT_TRUE(list_media_players().empty());
  });
}

TEST_F(SmtcMediaTest, SlowOperationsTimeOutAndAreCancelled) {
  for (const char* op : {"request", "properties"}) {
    SCOPED_TRACE(op);
    play(std::string("slow=") + op + ":4000\n");
    // Taken before the backend starts, so that the check after the thread has ended shows exactly
    // one cancelled operation for this round.
    const long cancelled = _fake.counter("cancelled");
    on_fresh_thread([&] {
      try {
        // The limit of 0.3 is far shorter than the scripted delay. The whole chain stands inside
        // the try because the slow step differs: one round delays the request for the manager, the
        // other the reading of the properties.
        SmtcMediaSessionManager manager(SmtcTimings{0.3});
        manager.current_session()->properties();
        ADD_FAILURE() << "no time-out";
      } catch (const MediaSessionError& exc) {
        EXPECT_NE(std::string(exc.what()).find("timed out"), std::string::npos) << exc.what();
      }
    });
    EXPECT_EQ(_fake.counter("cancelled"), cancelled + 1);
  }
  // A thumbnail read that is given up (the sampler's cover time-out) cancels its operation.
  for (const char* op : {"open", "load"}) {
    SCOPED_TRACE(op);
    play(std::string("slow=") + op + ":4000\n");
    const long cancelled = _fake.counter("cancelled");
    on_fresh_thread([&] {
      // With a limit this long, the backend's own time-out can't be what ends the read; only the
      // give_up flag, set after 200 ms, can.
      SmtcMediaSessionManager manager(SmtcTimings{30.0});
      const auto thumbnail = manager.current_session()->properties().thumbnail;
      ASSERT_TRUE(thumbnail);
      std::atomic<bool> give_up{false};
      std::thread timer([&] {
        std::this_thread::sleep_for(200ms);
        give_up.store(true);
      });
      // Must not become an ASSERT: that would return before timer.join(), and destroying a thread
      // that is still joinable ends the program.
      EXPECT_THROW(thumbnail->read(give_up), MediaSessionError);
      timer.join();
    });
    EXPECT_EQ(_fake.counter("cancelled"), cancelled + 1);
  }
}

TEST_F(SmtcMediaTest, FailuresNameTheCallAndTheError) {
  struct Case {
    const char* script;
    bool in_thumbnail;
    const char* call;
  };
  // The hex number after the call's name is the HRESULT that the fake returns. in_thumbnail tells
  // whether the failure is due only when the thumbnail is read, after the properties have arrived.
  // The last case is one byte above the limit of 16777216 bytes, which is 16 MiB.
  for (const Case& c : {Case{"fail=request:80004005\n", false, "RequestAsync"},
                        Case{"fail=properties:80070005\n", false, "TryGetMediaPropertiesAsync"},
                        Case{"fail=open:80070002\n", true, "OpenReadAsync"},
                        Case{"fail=load:8007000E\n", true, "LoadAsync"},
                        Case{"thumbnail_size=16777217\n", true, "larger than 16777216"}}) {
    SCOPED_TRACE(c.script);
    play(c.script);
    on_fresh_thread([&] {
      try {
        SmtcMediaSessionManager manager;
        const MediaProperties props = manager.current_session()->properties();
        // Reaching this line means that the properties were read without an error. That is right
        // only for the thumbnail cases, so a request or properties failure that went unnoticed
        // stops here.
        ASSERT_TRUE(c.in_thumbnail);
        ASSERT_TRUE(props.thumbnail);
        props.thumbnail->read();
        ADD_FAILURE() << "no failure";
      } catch (const MediaSessionError& exc) {
        // Checks for the name of the call in the message, since that is what tells a reader of the
        // log which step failed.
        EXPECT_NE(std::string(exc.what()).find(c.call), std::string::npos) << exc.what();
      }
    });
  }
}

TEST_F(SmtcMediaTest, CallerWithoutTheRuntimeIsRefusedAndTheBackendInitialises) {
  const long refused = _fake.counter("refused");
  on_fresh_thread([&] {
    // Straight to the class, as a thread that never called RoInitialize.
    HSTRING name = nullptr;
    WindowsCreateString(abi::SESSION_MANAGER_CLASS,
                        static_cast<UINT32>(wcslen(abi::SESSION_MANAGER_CLASS)), &name);
    void* raw = nullptr;
    HRESULT result = RoGetActivationFactory(name, abi::IID_MANAGER_STATICS, &raw);
    WindowsDeleteString(name);
    // The factory may be handed out even on such a thread, in which case the refusal has to come
    // from RequestAsync. Whichever call comes last leaves its result for the check below.
    if (SUCCEEDED(result)) {
      auto* statics =
          static_cast<abi::IGlobalSystemMediaTransportControlsSessionManagerStatics*>(raw);
      abi::IAsyncOperation<abi::IGlobalSystemMediaTransportControlsSessionManager*>* op = nullptr;
      result = statics->RequestAsync(&op);
      if (op != nullptr) {
        op->Release();
      }
      statics->Release();
    }
    EXPECT_EQ(result, CO_E_NOTINITIALIZED);
  });
  EXPECT_EQ(_fake.counter("refused"), refused + 1);
  // Another fresh thread, this time through the backend. The count of refusals staying the same
  // shows that the backend initialised the Runtime on the thread before calling the class.
  on_fresh_thread([&] { EXPECT_NO_THROW(SmtcMediaSessionManager().current_session()); });
  EXPECT_EQ(_fake.counter("refused"), refused + 1);
}

TEST_F(SmtcMediaTest, SessionEventsReachTheCallbackUntilTheManagerEnds) {
  // Declared outside the thread's body because the callback refers to it and the count is read
  // again after the manager is gone.
  std::atomic<int> heard{0};
  on_fresh_thread([&] {
    SmtcMediaSessionManager manager;
    EXPECT_TRUE(manager.set_change_callback([&] { ++heard; }));
    ASSERT_TRUE(manager.current_session());
    EXPECT_EQ(_fake.counter("handlers"), 2);  // media properties and playback info
    manager.current_session();                // the same session: no second registration
    EXPECT_EQ(_fake.counter("handlers"), 2);
    // One raise reaches both handlers, so the count goes from 0 to 2. It is checked at once
    // without waiting, which relies on the callback running inside raise().
    _fake.raise();
    EXPECT_EQ(heard.load(), 2);
  });
  // The manager was destroyed at the end of the thread's body, and that must have removed both
  // handlers. The raise that follows confirms it: the count stays at 2.
  EXPECT_EQ(_fake.counter("handlers"), 0);
  _fake.raise();
  EXPECT_EQ(heard.load(), 2);
}

TEST_F(SmtcMediaTest, UnregisteredClassMakesNowPlayingUnavailable) {
  register_fake(false);
  const auto reason = media_sessions_unsupported_reason();
  // Registered again before any check on the reason, because the last line of this test needs the
  // class back in place.
  register_fake(true);
  ASSERT_TRUE(reason);
  // 0x80040154 is REGDB_E_CLASSNOTREG, the error for a class that isn't registered.
  EXPECT_NE(reason->find("0x80040154"), std::string::npos) << *reason;
  EXPECT_FALSE(media_sessions_unsupported_reason());
}

// The sampler on the real backend: state, cover, and a track change that the session's event
// brings in long before the next poll would.
TEST_F(SmtcMediaTest, SamplerFollowsTheSessionAndItsEvents) {
  // Polling once a minute is what gives this test its meaning: a change that shows up within the
  // ten seconds of wait_for() can't be put down to an ordinary poll.
  MediaSampler sampler(platform_media_backend(), steady_clock(), MediaSamplerTimings{60.0, 6.0});
  ASSERT_TRUE(sampler.available());
  std::atomic<int> told{0};
  sampler.set_change_listener([&] { ++told; });
  sampler.start();
  sampler.set_enabled(true);
  // Tries up to 200 times with 50 ms between, about 10 seconds. The condition is evaluated once
  // more for the return value, even after it has succeeded, so it must stay true when asked again.
  auto wait_for = [](const std::function<bool()>& done) {
    for (int i = 0; i < 200 && !done(); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    return done();
  };
  std::optional<std::string> cover;
  ASSERT_TRUE(wait_for([&] {
    // Keeps the first cover that arrives. Without this guard the extra evaluation in wait_for()
    // could replace it with an empty result.
    if (!cover) {
      cover = sampler.take_cover();
    }
    return cover.has_value();
  }));
  EXPECT_EQ(cover->size(), 20652u);
  MediaState state = sampler.get_state();
  // The sampler uses its own numbers: the session's 4, Playing, is 1 here, and its 5, Paused, is 2
  // after the track change.
  EXPECT_EQ(state.status, 1);
  EXPECT_EQ(state.title, to_clean_ascii(TITLE));
  EXPECT_EQ(state.artist, to_clean_ascii(ARTIST));
  // The expected title comes from the same conversion as the actual one, so both could be empty
  // and still match; this line rules that out.
  EXPECT_FALSE(state.title.empty());
  // A lower bound only, since the position of a playing track may have moved on by the time it is
  // read.
  EXPECT_GE(state.position_seconds, 30.5);
  EXPECT_DOUBLE_EQ(state.duration_seconds, 200.25);
  const int before = told.load();
  EXPECT_GT(before, 0);

  // Changes every value of the track, cover included, and does so before the raise, so that a
  // reader woken by the event finds the new script complete.
  _fake.set(("title=Second\nartist=Other\nposition=1\nend=90\nstatus=5\nthumbnail=" +
             narrow(beside_test(L"grey_100.png")) + "\n")
                .c_str());
  _fake.raise();  // the next poll is a minute away: only the event can bring this in time
  std::optional<std::string> second_cover;
  ASSERT_TRUE(wait_for([&] {
    if (!second_cover) {
      second_cover = sampler.take_cover();
    }
    // Waits for both, because the cover and the title need not become visible at the same moment.
    return second_cover.has_value() && sampler.get_state().title == "Second";
  }));
  EXPECT_NE(*second_cover, *cover);
  state = sampler.get_state();
  EXPECT_EQ(state.status, 2);
  EXPECT_EQ(state.artist, "Other");
  EXPECT_GT(told.load(), before);
  // Ends the sampling before the counter that the listener refers to goes out of scope.
  sampler.stop();
}

}  // namespace
}  // namespace pelorin::platform::windows
