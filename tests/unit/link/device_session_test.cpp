/*
 * Feeds DeviceSession the text lines a board would send and compares what comes out with literal
 * expectations. A line goes through handle_command, which answers with the set of streams to send
 * at once; its other effects show up as lines on the fake port, calls recorded by the fake roles,
 * printed text and callback events. Key presses and launches run on a worker, so the tests call
 * wait_for_actions before reading their results. Tests of the senders skip the command step and
 * call the send methods directly. Where timing matters, a hand-moved clock and collaborators that
 * block until released fix the order of events.
 */
#include "listener/link/device_session.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "common/address_settings.h"
#include "fakes/fake_roles.h"
#include "fakes/fake_serial_port.h"
#include "session_test_support.h"

namespace pelorin {
namespace {

using fakes::FakeSerialPort;
using fakes::FakeWorld;
using testing_support::CapturedLines;

// Gives each test its own port, world, clock and capture of printed lines. A session built in a
// test body holds on to these members and is destroyed before them.
class DeviceSessionTest : public ::testing::Test {
 protected:
  // Returns a temporary, which is built directly in the caller's variable, so the session is
  // neither copied nor moved on the way out.
  DeviceSession make() { return DeviceSession(port, deps()); }
  // The world's collaborators on the test's clock.
  SessionDeps deps() {
    SessionDeps d = world.deps();
    // The aliasing constructor with an empty owner gives a pointer to the member clock that never
    // deletes it. The clock belongs to the fixture, so the session must not outlive the test.
    d.clock = std::shared_ptr<Clock>(std::shared_ptr<void>(), &clock);
    return d;
  }

  ManualClock clock;
  // Needs clock to be declared above it: members are initialised in declaration order, and the
  // port takes the clock in its constructor.
  FakeSerialPort port{clock};
  FakeWorld world;
  CapturedLines printed;
};

// Compares the nine wishes field by field. A wish added to StreamState has to be added here too,
// or the command table below will not notice it changing.
bool same_wishes(const StreamState& a, const StreamState& b) {
  return a.sort_by_ram == b.sort_by_ram && a.hide_idle == b.hide_idle && a.stats == b.stats &&
         a.temps == b.temps && a.time == b.time && a.process == b.process &&
         a.sysinfo == b.sysinfo && a.weather == b.weather && a.media == b.media;
}

// One row of the command table. Rows are filled by position, so the order of the fields is part of
// every row; an empty function means that there is nothing to apply.
struct CommandCase {
  std::string line;
  std::vector<std::string> written;
  std::vector<std::string> sampler_calls;
  std::vector<std::string> presses;
  // It is applied to a default StreamState, not to the result of `before`. An OFF row that sets
  // its flag in `before` and leaves this empty therefore demands that the flag is back at its
  // default.
  std::function<void(StreamState&)> expected_state;  // applied to the defaults
  std::function<void(StreamState&)> before;          // state before the line
  RefreshSet refresh;                                // what the line asks to send at once
};

// Every entry of the dispatcher in its table order, from a fresh session.
TEST_F(DeviceSessionTest, EachEntryActsAsItsTableSays) {
  // Read a row as line, written, sampler calls, presses, expected state, state before, refresh.
  // CMD:STAT_STREAM:OFF, for example, starts with stats on, must call the sampler once with
  // stats=0, must end in the default state and asks for no refresh.
  const std::vector<CommandCase> cases = {
      {"CMD:PLAY", {}, {}, {"playpause"}, {}, {}, {}},
      {"CMD:PAUSE", {}, {}, {"playpause"}, {}, {}, {}},
      {"CMD:NEXT", {}, {}, {"nexttrack"}, {}, {}, {}},
      {"CMD:PREV", {}, {}, {"prevtrack"}, {}, {}, {}},
      {"REQ:INIT",
       {"HOST:HELLO", "VOL_SYNC:40", "MUTE_SYNC:0"},
       {},
       {},
       {},
       {},
       {Stream::time, Stream::sysinfo, Stream::weather}},
      {"REQ:VOL", {"VOL_SYNC:40", "MUTE_SYNC:0"}, {}, {}, {}, {}, {}},
      {"CMD:STAT_STREAM:ON",
       {},
       {"stats=1"},
       {},
       [](StreamState& s) { s.stats = true; },
       {},
       {Stream::stats}},
      {"CMD:STAT_STREAM:OFF", {}, {"stats=0"}, {}, {}, [](StreamState& s) { s.stats = true; }, {}},
      {"CMD:TEMPS_STREAM:ON",
       {},
       {"temps=1"},
       {},
       [](StreamState& s) { s.temps = true; },
       {},
       {Stream::temps}},
      {"CMD:TEMPS_STREAM:OFF", {}, {"temps=0"}, {}, {}, [](StreamState& s) { s.temps = true; }, {}},
      {"CMD:TIME_STREAM:ON", {}, {}, {}, [](StreamState& s) { s.time = true; }, {}, {Stream::time}},
      {"CMD:TIME_STREAM:OFF", {}, {}, {}, {}, [](StreamState& s) { s.time = true; }, {}},
      {"CMD:PROC_SORT:RAM",
       {},
       {"sort_by_ram=1"},
       {},
       [](StreamState& s) { s.sort_by_ram = true; },
       {},
       {}},
      {"CMD:PROC_SORT:CPU", {}, {}, {}, {}, {}, {}},        // already by CPU: nothing
      {"CMD:PROC_FILTER_IDLE:ON", {}, {}, {}, {}, {}, {}},  // already hidden: nothing
      {"CMD:PROC_FILTER_IDLE:OFF",
       {},
       {"hide_idle=0"},
       {},
       [](StreamState& s) { s.hide_idle = false; },
       {},
       {}},
      {"CMD:PROC_STREAM:ON",
       {},
       {"process=1"},
       {},
       [](StreamState& s) { s.process = true; },
       {},
       {Stream::process}},
      {"CMD:PROC_STREAM:OFF",
       {},
       {"process=0"},
       {},
       {},
       [](StreamState& s) { s.process = true; },
       {}},
      {"CMD:SYSINFO_STREAM:ON",
       {},
       {},
       {},
       [](StreamState& s) { s.sysinfo = true; },
       {},
       {Stream::sysinfo}},
      {"CMD:SYSINFO_STREAM:OFF", {}, {}, {}, {}, [](StreamState& s) { s.sysinfo = true; }, {}},
      {"CMD:MEDIA_STREAM:ON",
       {},
       {},
       {},
       [](StreamState& s) { s.media = true; },
       {},
       {Stream::media}},
      {"CMD:MEDIA_STREAM:OFF", {}, {}, {}, {}, [](StreamState& s) { s.media = true; }, {}},
      {"CMD:WEATHER_STREAM:ON",
       {},
       {},
       {},
       [](StreamState& s) { s.weather = true; },
       {},
       {Stream::weather}},
      {"CMD:WEATHER_STREAM:OFF", {}, {}, {}, {}, [](StreamState& s) { s.weather = true; }, {}},
      // Unknown or mis-cased lines do nothing.
      {"cmd:play", {}, {}, {}, {}, {}, {}},
      {"CMD:PLAY ", {}, {}, {}, {}, {}, {}},  // the loop strips; the dispatcher matches exactly
      {"CMD:STAT_STREAM", {}, {}, {}, {}, {}, {}},
      {"HEARTBEAT", {}, {}, {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    // A world, clock and port for each row keep the calls recorded for one line from counting
    // against the next.
    FakeWorld fresh;
    ManualClock c_clock;
    FakeSerialPort c_port{c_clock};
    DeviceSession session(c_port, fresh.deps());
    if (c.before) {
      // Sets the flags directly rather than through a command, so that the preparation leaves no
      // sampler call or written line in the records compared below.
      c.before(session.state());
    }
    const RefreshSet refresh = session.handle_command(c.line);
    // Media keys are pressed by the worker after handle_command has returned; without this wait
    // the list of presses could still be empty.
    session.wait_for_actions();
    EXPECT_EQ(refresh, c.refresh) << c.line;
    EXPECT_EQ(c_port.line_texts(), c.written) << c.line;
    EXPECT_EQ(fresh.sampler->calls, c.sampler_calls) << c.line;
    EXPECT_EQ(fresh.keyboard->presses, c.presses) << c.line;
    StreamState expected;
    if (c.expected_state) {
      c.expected_state(expected);
    }
    EXPECT_TRUE(same_wishes(session.state(), expected)) << c.line;
  }
}

// Both commands reach the volume role and are remembered as the last mute state sent. Nothing goes
// back to the port: the board asked for the change, so it gets no MUTE_SYNC in reply.
TEST_F(DeviceSessionTest, MuteAndUnmuteSetTheBoardState) {
  DeviceSession session = make();
  session.handle_command("CMD:MUTE");
  EXPECT_TRUE(world.volume->muted);
  EXPECT_TRUE(session.last_sent_mute());
  session.handle_command("CMD:UNMUTE");
  EXPECT_FALSE(world.volume->muted);
  EXPECT_FALSE(session.last_sent_mute());
  EXPECT_EQ(world.volume->set_mute_calls, (std::vector<bool>{true, false}));
  EXPECT_TRUE(port.writes.empty());
}

// Keeps apart the level the system ends up with and the number the session remembers, because the
// two differ for requests outside 0 to 100.
struct VolumeCase {
  std::string line;
  int volume_after;
  long long last_sent;
};

// CMD:VOL:150 sets the system to 100 but is remembered as 150, and -5 sets 0 but is remembered as
// -5. Spaces round the number and a leading plus are accepted, and the field ends at the next
// colon, so 20:extra means 20.
TEST_F(DeviceSessionTest, VolumeIsClampedButRememberedUnclamped) {
  const std::vector<VolumeCase> cases = {
      {"CMD:VOL:55", 55, 55}, {"CMD:VOL: 70 ", 70, 70}, {"CMD:VOL:150", 100, 150},
      {"CMD:VOL:-5", 0, -5},  {"CMD:VOL:+30", 30, 30},  {"CMD:VOL:20:extra", 20, 20},
  };
  for (const auto& c : cases) {
    // The world is shared by the rows, so each new session starts from the level the row before
    // left behind. Every row expects a different number from that one, so a command that did
    // nothing would fail.
    DeviceSession session = make();
    session.handle_command(c.line);
    EXPECT_EQ(world.volume->volume, c.volume_after) << c.line;
    EXPECT_EQ(session.last_sent_volume(), c.last_sent) << c.line;
  }
}

// A bad volume throws CommandError out of handle_command before anything is set. Empty text, a
// fraction and a space between digits are all refused.
TEST_F(DeviceSessionTest, InvalidVolumeFailsReadablyAndChangesNothing) {
  for (const std::string line : {"CMD:VOL:abc", "CMD:VOL:", "CMD:VOL:5.5", "CMD:VOL:1 2"}) {
    DeviceSession session = make();
    try {
      session.handle_command(line);
      // Records the failure without leaving the test, so the checks after the catch still run for
      // this line.
      ADD_FAILURE() << "accepted " << line;
    } catch (const CommandError& e) {
      EXPECT_NE(std::string(e.what()).find("invalid volume"), std::string::npos);
    }
    EXPECT_TRUE(world.volume->set_volume_calls.empty());
    // 40 is the level read at construction, so the refused number was not remembered either.
    EXPECT_EQ(session.last_sent_volume(), 40);
  }
}

// Sort and filter commands compare with the current wish first and act only on a change. A change
// always tells the sampler, but asks for a refresh only while the process stream is on.
TEST_F(DeviceSessionTest, SortAndFilterChangesRefreshOnlyAWantedProcessStream) {
  DeviceSession session = make();
  // Stream off: sampler told, nothing sent.
  EXPECT_TRUE(session.handle_command("CMD:PROC_SORT:RAM").empty());
  EXPECT_TRUE(session.handle_command("CMD:PROC_SORT:RAM").empty());  // a repeat does nothing
  // Two requests, one call: the second found sorting by RAM already set and stopped there.
  EXPECT_EQ(world.sampler->calls, (std::vector<std::string>{"sort_by_ram=1"}));
  EXPECT_EQ(session.handle_command("CMD:PROC_STREAM:ON"), RefreshSet{Stream::process});
  EXPECT_EQ(session.handle_command("CMD:PROC_SORT:CPU"), RefreshSet{Stream::process});
  EXPECT_EQ(session.handle_command("CMD:PROC_FILTER_IDLE:OFF"), RefreshSet{Stream::process});
  EXPECT_EQ(session.handle_command("CMD:PROC_FILTER_IDLE:ON"), RefreshSet{Stream::process});
  EXPECT_TRUE(session.handle_command("CMD:PROC_FILTER_IDLE:ON").empty());  // no change
  // Every change shows up once and in order. The closing repeat of PROC_FILTER_IDLE:ON adds no
  // second hide_idle=1.
  EXPECT_EQ(world.sampler->calls,
            (std::vector<std::string>{"sort_by_ram=1", "process=1", "sort_by_ram=0", "hide_idle=0",
                                      "hide_idle=1"}));
}

// Unlike the sort and filter commands, a stream's ON is not compared with the current wish. A
// repeat tells the sampler again and asks for a fresh send, so a board can use it to get the data
// once more.
TEST_F(DeviceSessionTest, RepeatedStreamOnActsAgain) {
  DeviceSession session = make();
  EXPECT_EQ(session.handle_command("CMD:STAT_STREAM:ON"), RefreshSet{Stream::stats});
  EXPECT_EQ(session.handle_command("CMD:STAT_STREAM:ON"), RefreshSet{Stream::stats});
  EXPECT_EQ(world.sampler->calls, (std::vector<std::string>{"stats=1", "stats=1"}));
  session.handle_command("CMD:MEDIA_STREAM:ON");
  session.handle_command("CMD:MEDIA_STREAM:OFF");
  // The media sampler is switched together with the media stream, on and then off.
  EXPECT_EQ(world.media->enabled_calls, (std::vector<bool>{true, false}));
}

// REQ:INIT asks for time, system info and weather to be sent once without turning those streams
// on: time is in the refresh set while its wish stays false. Wishes made earlier survive.
TEST_F(DeviceSessionTest, ReqInitKeepsTheStreamWishes) {
  DeviceSession session = make();
  session.handle_command("CMD:STAT_STREAM:ON");
  session.handle_command("CMD:PROC_SORT:RAM");
  EXPECT_EQ(session.handle_command("REQ:INIT"),
            (RefreshSet{Stream::time, Stream::sysinfo, Stream::weather}));
  EXPECT_TRUE(session.state().stats);
  EXPECT_TRUE(session.state().sort_by_ram);
  EXPECT_FALSE(session.state().time);
}

TEST_F(DeviceSessionTest, WebsiteAndMail) {
  DeviceSession session = make();
  session.handle_command("CMD:OPEN_WEBSITE");
  session.wait_for_actions();
  session.handle_command("CMD:OPEN_EMAIL");
  session.wait_for_actions();
  EXPECT_EQ(world.shell->opened,
            (std::vector<std::string>{website_url(), "mailto:" + contact_email()}));
  EXPECT_TRUE(printed.lines.empty());
  // From here on the shell refuses each target, which leads to a printed message rather than an
  // exception.
  world.shell->accept = false;
  // Without this step the same two targets would count as repeats of the launches above and never
  // reach the shell.
  clock.advance(LAUNCH_REPEAT_SECONDS);
  session.handle_command("CMD:OPEN_WEBSITE");
  session.wait_for_actions();
  session.handle_command("CMD:OPEN_EMAIL");
  session.wait_for_actions();
  EXPECT_TRUE(printed.contains("Could not open " + website_url() + " in the default browser."));
  EXPECT_TRUE(
      printed.contains("Could not open mailto:" + contact_email() + " in the default mail app."));
}

// A shell that holds each launch until the test lets it go.
class HeldShell : public platform::Shell {
 public:
  // The target is recorded before the wait, so wait_opened can see a launch that is still in
  // progress. One condition variable serves both directions: it announces new launches and wakes
  // the held ones.
  bool open(const std::string& target) override {
    std::unique_lock lock(mutex);
    opened.push_back(target);
    changed.notify_all();
    changed.wait(lock, [this] { return released; });
    return true;
  }
  // The flag stays set, so launches that come later pass straight through. One call is enough to
  // drain a whole queue.
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  // Counts all launches so far, finished or not. It gives up after ten seconds and returns false,
  // so a launch that never starts fails the test instead of hanging it.
  bool wait_opened(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return opened.size() >= count; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> opened;
  bool released = false;
};

// Two buttons tapped one after the other both launch, in order, while the first launch is
// still running; only a deep queue is refused.
TEST_F(DeviceSessionTest, LaunchesQueueInOrderAFewDeep) {
  auto shell = std::make_shared<HeldShell>();
  // `this->` is needed because the local variable hides the method of the same name.
  SessionDeps deps = this->deps();
  deps.shell = shell;
  DeviceSession session(port, deps);
  session.handle_command("CMD:OPEN_WEBSITE");  // returns while the launch is held
  // Makes sure the first launch has left the queue and is running before the next request arrives.
  ASSERT_TRUE(shell->wait_opened(1));
  session.handle_command("CMD:OPEN_EMAIL");
  EXPECT_EQ(printed.count_prefix("Ignored "), 0u);
  // Key presses do not wait for a launch to be allowed, only for their turn.
  session.handle_command("CMD:NEXT");
  // Has to come before wait_for_actions, which would otherwise wait for a launch that cannot end.
  shell->release();
  session.wait_for_actions();
  EXPECT_EQ(shell->opened, (std::vector<std::string>{website_url(), "mailto:" + contact_email()}));
  EXPECT_EQ(world.keyboard->presses, (std::vector<std::string>{"nexttrack"}));

  // A queue of MAX_QUEUED_LAUNCHES waits behind a held launch; one more is refused.
  auto held = std::make_shared<HeldShell>();
  deps.shell = held;
  DeviceSession busy(port, deps);
  const std::vector<std::string> launches = {"CMD:OPEN_WEBSITE", "CMD:OPEN_EMAIL"};
  busy.handle_command(launches[0]);
  ASSERT_TRUE(held->wait_opened(1));
  // With a limit of 4 the loop makes five requests, starting with mail. Four fill the queue behind
  // the held launch; the fifth, for which 5 % 2 picks mail again, finds it full. That is why the
  // refusal names CMD:OPEN_EMAIL.
  for (std::size_t i = 1; i <= SessionWorker::MAX_QUEUED_LAUNCHES + 1; ++i) {
    clock.advance(LAUNCH_REPEAT_SECONDS);  // no repeat: each one is a request of its own
    busy.handle_command(launches[i % 2]);
  }
  EXPECT_EQ(printed.count_prefix("Ignored "), 1u);
  EXPECT_EQ(printed.count_prefix("Ignored CMD:OPEN_EMAIL: 4 launches are already waiting."), 1u);
  held->release();
  busy.wait_for_actions();
  // The held launch plus the full queue, 1 + 4 = 5; the refused request is dropped, not put off
  // until later.
  EXPECT_EQ(held->opened.size(), 1 + SessionWorker::MAX_QUEUED_LAUNCHES);
  EXPECT_EQ(held->opened,
            (std::vector<std::string>{website_url(), "mailto:" + contact_email(), website_url(),
                                      "mailto:" + contact_email(), website_url()}));
}

// A board that repeats a request (20 a second here) opens the browser once; the repeat is told
// once, and a request after a quiet spell of LAUNCH_REPEAT_SECONDS launches again.
TEST_F(DeviceSessionTest, RepeatedLaunchWithinTwoSecondsIsDoneOnce) {
  DeviceSession session = make();
  // 200 steps of 0.05 s make 10 s, several times the repeat limit, and still only one launch is
  // allowed. The quiet spell is therefore measured from the latest request, not from the launch:
  // each repeat starts it again.
  for (int i = 0; i < 200; ++i) {
    session.handle_command("CMD:OPEN_WEBSITE");
    if (i == 100) {
      // The mail request comes between website requests, and those that follow must still count as
      // repeats. What was asked last has to be remembered for each target, not just for the latest
      // one.
      session.handle_command("CMD:OPEN_EMAIL");  // another target is not a repeat
    }
    clock.advance(0.05);
  }
  session.wait_for_actions();
  EXPECT_EQ(world.shell->opened,
            (std::vector<std::string>{website_url(), "mailto:" + contact_email()}));
  EXPECT_EQ(
      printed.count_prefix("Ignored CMD:OPEN_WEBSITE: the same request came less than 2 s ago."),
      1u);
  // The requests have to stop for this long before the website may open again.
  clock.advance(LAUNCH_REPEAT_SECONDS);
  session.handle_command("CMD:OPEN_WEBSITE");
  session.wait_for_actions();
  EXPECT_EQ(world.shell->opened.size(), 3u);
  EXPECT_EQ(world.shell->opened.back(), website_url());
}

// The press runs on the worker after handle_command has returned, so its exception cannot reach
// the caller. It is caught there and printed as a failed command.
TEST_F(DeviceSessionTest, KeyPressFailureIsReportedAsAFailedCommand) {
  DeviceSession session = make();
  world.keyboard->fail = true;
  EXPECT_NO_THROW(session.handle_command("CMD:NEXT"));
  session.wait_for_actions();
  EXPECT_TRUE(printed.contains("Command handling failed: key press failed"));
}

TEST_F(DeviceSessionTest, KeyPressesWaitInOrderUpToALimit) {
  // Blocks inside press until released and records the key only afterwards, so the list shows the
  // order in which presses were finished.
  struct HeldKeyboard : KeyboardRole {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> presses;
    bool released = false;
    bool entered = false;
    void press(const std::string& key) override {
      std::unique_lock lock(mutex);
      entered = true;
      changed.notify_all();
      changed.wait(lock, [this] { return released; });
      presses.push_back(key);
    }
  };
  auto keyboard = std::make_shared<HeldKeyboard>();
  SessionDeps deps = world.deps();
  deps.keyboard = keyboard;
  DeviceSession session(port, deps);
  std::vector<std::string> asked;
  // The limit is 8, so 12 requests come in: 1 is held, 8 wait and 3 are refused. Alternating the
  // two keys makes a change of order visible.
  for (std::size_t i = 0; i < SessionWorker::MAX_QUEUED_KEY_PRESSES + 4; ++i) {
    const std::string line = i % 2 == 0 ? "CMD:NEXT" : "CMD:PREV";
    session.handle_command(line);
    asked.push_back(i % 2 == 0 ? "nexttrack" : "prevtrack");
    if (i == 0) {
      // The first press must be running (held) before the rest arrive, or
      // which of them find the queue full depends on the worker's timing.
      std::unique_lock lock(keyboard->mutex);
      keyboard->changed.wait(lock, [&] { return keyboard->entered; });
    }
  }
  // One runs (held), eight wait; the rest are refused with a message each.
  const std::size_t refused = printed.count_prefix("Ignored CMD:");
  EXPECT_EQ(refused, 3u);
  // The two specific counts must add up to the general one, so each refusal names its own command
  // and gives the full queue as its reason.
  EXPECT_EQ(printed.count_prefix("Ignored CMD:"),
            printed.count_prefix("Ignored CMD:NEXT: too many media key presses are waiting.") +
                printed.count_prefix("Ignored CMD:PREV: too many media key presses are waiting."));
  {
    // The inner block ends the lock before wait_for_actions. The held press needs this mutex to
    // wake up, so keeping it would stop both threads for good.
    std::lock_guard lock(keyboard->mutex);
    keyboard->released = true;
    keyboard->changed.notify_all();
  }
  session.wait_for_actions();
  // Refusals hit the latest requests, since the queue fills up from the front. Dropping the last 3
  // of 12 leaves the 9 that must have been pressed, in the order they were asked for.
  asked.resize(asked.size() - refused);
  EXPECT_EQ(keyboard->presses, asked);
}

// The text is stripped before it is stored, printed and passed on. An empty version counts as a
// report too: it replaces the old one and reaches the callback as an empty string.
TEST_F(DeviceSessionTest, VersionIsStrippedPrintedAndReported) {
  DeviceSession session = make();
  session.handle_command("VER: 0.2.1 ");
  EXPECT_EQ(session.client_version(), "0.2.1");
  EXPECT_TRUE(printed.contains("ESP32 firmware version: 0.2.1"));
  session.handle_command("VER:");
  EXPECT_EQ(session.client_version(), "");
  EXPECT_EQ(world.versions, (std::vector<std::string>{"0.2.1", ""}));
}

// Only printing is held back for an unchanged version; the callback gets all three reports,
// including the repeat.
TEST_F(DeviceSessionTest, VersionReportedAtBootAndOnRequestIsPrintedOnce) {
  DeviceSession session = make();
  session.handle_command("VER:0.1.1");  // at boot
  session.handle_command("VER:0.1.1");  // the answer to REQ:VER
  EXPECT_EQ(printed.count_prefix("ESP32 firmware version"), 1u);
  session.handle_command("VER:0.1.2");  // a different one is news
  EXPECT_EQ(printed.count_prefix("ESP32 firmware version"), 2u);
  EXPECT_EQ(world.versions, (std::vector<std::string>{"0.1.1", "0.1.1", "0.1.2"}));
}

// Escape sequences from the board could clear or recolour the terminal, so printed text shows them
// as visible \x1b and \r. Escaping is done for the print only, and the callback still gets the raw
// bytes.
TEST_F(DeviceSessionTest, BoardTextIsPrintedWithControlCharactersEscaped) {
  DeviceSession session = make();
  session.handle_command("VER:\x1b[2J0.1\r.1");
  session.handle_command("TCAL:DONE:\x1b[31m1.8\rX");
  EXPECT_TRUE(printed.contains("ESP32 firmware version: \\x1b[2J0.1\\r.1"));
  EXPECT_TRUE(printed.contains("Touch calibration: DONE:\\x1b[31m1.8\\rX"));
  // What the tray gets stays as the board sent it.
  EXPECT_EQ(world.versions, (std::vector<std::string>{"\x1b[2J0.1\r.1"}));
}

TEST_F(DeviceSessionTest, InvalidVolumeQuotesTheFieldEscaped) {
  DeviceSession session = make();
  try {
    // The explicit length of 13 keeps the zero byte and what follows it. Without it the string
    // would end after 12, which is a valid volume, and nothing would fail.
    session.handle_command(std::string("CMD:VOL:12\0x\x1b", 13));
    ADD_FAILURE() << "an invalid volume must fail the command";
  } catch (const CommandError& e) {
    EXPECT_EQ(std::string(e.what()), "invalid volume '12\\x00x\\x1b'");
  }
}

// The protocol ends each message with a line break, so a break inside the text would let its tail,
// here GOTO:5, arrive as a message of its own. Such a line is refused whole, and the refusal is
// printed with the break escaped.
TEST_F(DeviceSessionTest, LineWithALineBreakInsideIsRefused) {
  world.weather->line = "WEATHER:Here|1.0\nGOTO:5";
  world.system_info->texts[0] = "desk";
  DeviceSession session = make();
  EXPECT_FALSE(session.send_weather());
  EXPECT_FALSE(session.send_weather());  // the same text again: no second message
  // A lone carriage return at the very end is refused as well, not trimmed.
  EXPECT_FALSE(session.write_line("SET:BG_COLOR:#00FF00\r"));
  EXPECT_TRUE(session.write_line("SET:BG_COLOR:#00FF00"));
  EXPECT_EQ(port.line_texts(), (std::vector<std::string>{"SET:BG_COLOR:#00FF00"}));
  EXPECT_EQ(printed.lines,
            (std::vector<std::string>{
                "Refused to send a line with a line break inside: WEATHER:Here|1.0\\nGOTO:5",
                "Refused to send a line with a line break inside: SET:BG_COLOR:#00FF00\\r"}));
  // A process row with a line break in it keeps the whole table back.
  world.sampler->rows = {ProcessRow{"ok", "1", "running", "0.0", "00:00:01", "1M", "1M"},
                         ProcessRow{"bad\nPROCEND", "2", "running", "0.0", "00:00:01", "1M", "1M"}};
  // The bad name would have sent a PROCEND of its own and closed the table early. It sits in the
  // second row, hence PROCROW:1 in the message, yet not even PROCBEGIN is written: the rows are
  // checked before anything goes out.
  session.send_process_list();
  EXPECT_EQ(port.line_texts().size(), 1u);
  EXPECT_EQ(
      printed.count_prefix("Refused to send a line with a line break inside: PROCROW:1|bad\\n"),
      1u);
}

// Whatever built a line (a cached weather line, a stored setting), no control character other
// than its end reaches the board.
TEST_F(DeviceSessionTest, ControlCharactersNeverReachTheBoard) {
  world.weather->line = "WEATHER:Evil\x1b[31mTown\x07|1.0";
  DeviceSession session = make();
  EXPECT_TRUE(session.send_weather());
  // The literal is split because a hex escape takes as many hex digits as follow it: written in
  // one piece, \x9bFF00 would be read as a single escape.
  EXPECT_TRUE(
      session.write_line("SET:BG_COLOR:#00\x7f\xc2\x9b"
                         "FF00"));
  // Each control character becomes one space, so the line is sent rather than refused. The bytes
  // c2 9b are a single control character in UTF-8 and give one space; with the one for 7f that
  // makes two.
  EXPECT_EQ(port.line_texts(),
            (std::vector<std::string>{"WEATHER:Evil [31mTown |1.0", "SET:BG_COLOR:#00  FF00"}));
}

// Callbacks belong to the tray side and may throw. The exception stays inside the session, so the
// command still succeeds and the version is stored all the same.
TEST_F(DeviceSessionTest, CallbackFailuresAreContained) {
  SessionDeps deps = world.deps();
  deps.client_version_callback = [](const std::string&) { throw std::runtime_error("tray"); };
  deps.event_callback = [](DeviceEventKind, const DeviceEventValue&) {
    throw std::runtime_error("tray");
  };
  DeviceSession session(port, deps);
  EXPECT_NO_THROW(session.handle_command("VER:1.0"));
  EXPECT_NO_THROW(session.handle_command("DBG:DEMO_ON"));
  EXPECT_NO_THROW(session.handle_command("TCAL:STARTED"));
  EXPECT_EQ(session.client_version(), "1.0");
}

// `expected` without a value means that the line must produce no event at all, and no exception
// either.
struct EventCase {
  std::string line;
  std::optional<std::pair<DeviceEventKind, DeviceEventValue>> expected;
};

TEST_F(DeviceSessionTest, StateReportsBecomeEventsAndBadNumbersAreIgnored) {
  using K = DeviceEventKind;
  // Numbers are stripped and end at the next separator, so "= 5000 =x" gives 5000. Switches count
  // each number other than zero as on: 2 and -1 give true. Text after TCAL: is passed on whole,
  // further colons included.
  const std::vector<EventCase> cases = {
      {"DBG:DEMO_ON", {{K::demo_mode, true}}},
      {"DBG:DEMO_OFF", {{K::demo_mode, false}}},
      {"DBG:DEMO_INTERVAL=3000", {{K::demo_interval, 3000}}},
      {"DBG:DEMO_INTERVAL= 5000 =x", {{K::demo_interval, 5000}}},
      {"DBG:DEMO_INTERVAL=fast", std::nullopt},
      {"DBG:DEMO_INTERVAL=99999999999", std::nullopt},  // no int: ignored like any bad number
      {"SCREEN: 5 ", {{K::screen_change, 5}}},
      {"SCREEN:x", std::nullopt},
      {"SCREEN:", std::nullopt},
      {"CMD:SAVE_LOGS:2", {{K::save_logs, true}}},
      {"CMD:SAVE_LOGS:0", {{K::save_logs, false}}},
      {"CMD:SAVE_LOGS:1:more", {{K::save_logs, true}}},
      {"CMD:SAVE_LOGS:on", std::nullopt},
      {"DBG:ROTATE_180=-1", {{K::rotate_180, true}}},
      {"DBG:ROTATE_180=0", {{K::rotate_180, false}}},
      {"DBG:ROTATE_180=", std::nullopt},
      {"CMD:ROTATE_180:1", {{K::rotate_180, true}}},
      {"CMD:ROTATE_180: 0", {{K::rotate_180, false}}},
      {"CMD:ROTATE_180:yes", std::nullopt},
      {"TCAL:DONE:1.8:x", {{K::touch_cal, std::string("DONE:1.8:x")}}},
      {"TCAL:FAIL", {{K::touch_cal, std::string("FAIL")}}},
  };
  for (const auto& c : cases) {
    FakeWorld fresh;
    DeviceSession session(port, fresh.deps());
    session.handle_command(c.line);
    if (c.expected) {
      // Stops the test at once when the count is wrong, because the next two lines read element 0
      // and an empty list has none.
      ASSERT_EQ(fresh.events.size(), 1u) << c.line;
      EXPECT_EQ(fresh.events[0].first, c.expected->first) << c.line;
      EXPECT_EQ(fresh.events[0].second, c.expected->second) << c.line;
    } else {
      EXPECT_TRUE(fresh.events.empty()) << c.line;
    }
  }
}

// Both callbacks are optional, so reports must be handled without calling an empty function.
// Printing does not depend on them.
TEST_F(DeviceSessionTest, WithoutEventCallbackReportsAreDroppedButPrinted) {
  SessionDeps deps = world.deps();
  deps.event_callback = nullptr;
  deps.client_version_callback = nullptr;
  DeviceSession session(port, deps);
  for (const std::string line : {"DBG:DEMO_ON", "SCREEN:3", "CMD:SAVE_LOGS:1", "DBG:ROTATE_180=1",
                                 "CMD:ROTATE_180:0", "DBG:DEMO_INTERVAL=1000"}) {
    EXPECT_NO_THROW(session.handle_command(line));
  }
  session.handle_command("TCAL:RESET_OK");
  session.handle_command("VER:0.1.1");
  EXPECT_TRUE(printed.contains("Touch calibration: RESET_OK"));
  EXPECT_TRUE(printed.contains("ESP32 firmware version: 0.1.1"));
  EXPECT_TRUE(port.writes.empty());
}

TEST_F(DeviceSessionTest, MissingRequiredDependencyFailsConstruction) {
  // Each entry takes away one required collaborator from an otherwise complete set, so every one
  // of the six must be enough by itself to stop construction.
  const std::vector<std::function<void(SessionDeps&)>> removals = {
      [](SessionDeps& d) { d.keyboard.reset(); },    [](SessionDeps& d) { d.volume.reset(); },
      [](SessionDeps& d) { d.resources.reset(); },   [](SessionDeps& d) { d.sampler.reset(); },
      [](SessionDeps& d) { d.system_info.reset(); }, [](SessionDeps& d) { d.weather.reset(); },
  };
  for (const auto& remove : removals) {
    SessionDeps deps = world.deps();
    remove(deps);
    EXPECT_THROW(DeviceSession(port, deps), MissingDependencyError);
  }
  // These four may be missing together. Without a media sampler the session still offers a media
  // object, which reports itself as unavailable, so callers need no null check; the command queue,
  // in contrast, is handed out as null.
  SessionDeps optional_absent = world.deps();
  optional_absent.media.reset();
  optional_absent.command_queue.reset();
  optional_absent.event_callback = nullptr;
  optional_absent.client_version_callback = nullptr;
  DeviceSession session(port, optional_absent);
  EXPECT_FALSE(session.media().available());
  EXPECT_EQ(session.command_queue(), nullptr);
}

// The session takes its starting volume and mute state from the system with a single read and does
// not announce them. The board gets them when it asks, through REQ:INIT or REQ:VOL.
TEST_F(DeviceSessionTest, ConstructionReadsVolumeAndMuteOnce) {
  world.volume->volume = 73;
  world.volume->muted = true;
  DeviceSession session = make();
  EXPECT_EQ(session.last_sent_volume(), 73);
  EXPECT_TRUE(session.last_sent_mute());
  EXPECT_EQ(world.volume->volume_reads, 1);
  EXPECT_TRUE(port.writes.empty());
}

TEST_F(DeviceSessionTest, SendersReadInOrderAndWriteTheirLines) {
  DeviceSession session = make();
  world.resources->cpu = 33;
  session.send_stats();
  session.send_temps();
  // Both senders pass the current CPU figure to the sampler as a hint, so 33 appears once for the
  // stats and once for the temperatures.
  EXPECT_EQ(world.sampler->hints, (std::vector<int>{33, 33}));
  session.send_system_info();
  session.request_version();
  session.send_volume(12);
  session.send_mute(true);
  EXPECT_EQ(port.line_texts(),
            (std::vector<std::string>{"STAT:33,56,34,7,1", "TEMP:45,50,-1,38",
                                      "SYSINFO:desk|Linux 6.1|Linux-6.1-x86_64|ACME Board|Test "
                                      "CPU|Test GPU|16.0G|100G/500G",
                                      "REQ:VER", "VOL_SYNC:12", "MUTE_SYNC:1"}));
  EXPECT_EQ(session.last_sent_volume(), 40);  // send_volume leaves it alone
  EXPECT_FALSE(session.last_sent_mute());
  // Short lines like these are written without a flush; weather, the process table and album art
  // are the ones that flush.
  EXPECT_EQ(port.flushes, 0);
}

TEST_F(DeviceSessionTest, TimeLineHasSixPlainIntegers) {
  DeviceSession session = make();
  session.send_time();
  const std::string line = port.line_texts().at(0);
  ASSERT_EQ(line.rfind("TIME:", 0), 0u);
  std::vector<int> fields;
  std::string rest = line.substr(5);
  std::size_t start = 0;
  // `<=` lets the loop run once more after a trailing comma. For "5," start becomes 2, equal to
  // the size, the field is empty and the check below fails; with `<` that comma would pass
  // unnoticed.
  while (start <= rest.size()) {
    const std::size_t end = rest.find(',', start);
    const std::string field = rest.substr(start, end == std::string::npos ? end : end - start);
    ASSERT_FALSE(field.empty());
    // Rejects padding: 7 and 0 pass, 07 does not.
    EXPECT_TRUE(field.size() == 1 || field[0] != '0') << line;
    fields.push_back(std::stoi(field));
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  ASSERT_EQ(fields.size(), 6u);
  // The exact moment is not known here, so the fields are held to their ranges only.
  EXPECT_GE(fields[0], 2024);
  EXPECT_TRUE(fields[1] >= 1 && fields[1] <= 12);
  EXPECT_TRUE(fields[2] >= 1 && fields[2] <= 31);
  EXPECT_TRUE(fields[3] >= 0 && fields[3] <= 23);
}

// With no line at hand the sender returns false and leaves the port alone. The single flush
// belongs to the successful send.
TEST_F(DeviceSessionTest, WeatherIsSentOnlyWhenAtHandAndFlushed) {
  DeviceSession session = make();
  EXPECT_FALSE(session.send_weather());
  EXPECT_TRUE(port.writes.empty());
  world.weather->line = "WEATHER:X|1.0";
  EXPECT_TRUE(session.send_weather());
  EXPECT_EQ(port.line_texts(), (std::vector<std::string>{"WEATHER:X|1.0"}));
  EXPECT_EQ(port.flushes, 1);
}

TEST_F(DeviceSessionTest, ProcessBatchIsOneWriteThenFlush) {
  // The two zeros that end each row are data for the session only; they do not appear in the line
  // sent to the board.
  world.sampler->rows = {{"a", "1", "running", "1.0", "00:00:01", "1.00M", "2.00M", 0, 0},
                         {"b", "2", "sleeping", "0.0", "00:00:00", "100M", "1.0G", 0, 0}};
  DeviceSession session = make();
  session.send_process_list();
  // The whole table goes out in one write, so no other line can land between PROCBEGIN and
  // PROCEND. The header carries the number of rows, and the rows are numbered from 0.
  ASSERT_EQ(port.writes.size(), 1u);
  EXPECT_EQ(port.writes[0].bytes,
            "PROCBEGIN:2\nPROCROW:0|a|1|running|1.0|00:00:01|1.00M|2.00M\n"
            "PROCROW:1|b|2|sleeping|0.0|00:00:00|100M|1.0G\nPROCEND\n");
  EXPECT_EQ(port.flushes, 1);
}

TEST_F(DeviceSessionTest, CoverIsChunkedOneWritePerLineAndLogged) {
  DeviceSession session = make();
  session.send_media_cover(std::string(600, 'A'));
  const auto lines = port.line_texts();
  // BEGIN, three data lines and END. The last piece holds 88 characters, which leaves 600 - 88 =
  // 512 for the first two, 256 each.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "MEDIACOVER:BEGIN:600");
  EXPECT_EQ(lines[3], "MEDIACOVER:D:" + std::string(88, 'A'));
  EXPECT_EQ(lines[4], "MEDIACOVER:END");
  EXPECT_EQ(port.writes.size(), 5u);
  EXPECT_EQ(port.flushes, 1);
  EXPECT_TRUE(printed.contains("[media] sent album art (600 b64 chars)"));
}

// --- now playing -----------------------------------------------------------------------

MediaState track(int status, double pos, double dur, std::string title, std::string artist) {
  // Status 1 is playing, 2 is paused and 0 is nothing playing, as the printed lines in the tests
  // below show.
  return MediaState{status, pos, dur, std::move(title), std::move(artist)};
}

// The board has not been told about any track, so there is no end to announce. The message is
// printed on the first send only, since nothing changes afterwards.
TEST_F(DeviceSessionTest, NothingPlayingAtStartSendsNothing) {
  DeviceSession session = make();
  session.send_media();
  session.send_media();
  EXPECT_TRUE(port.writes.empty());
  EXPECT_EQ(printed.count_prefix("[media] nothing playing"), 1u);
}

// A full MEDIA line goes out when status, title, artist or whole-second duration changes;
// otherwise a short MPOS is enough. Seconds are cut, not rounded: 10.7 gives 10 and 200.9 gives
// 200, so the later 200.2 is no change. The end is announced once, and a second idle send writes
// nothing.
TEST_F(DeviceSessionTest, MediaAnnouncesThenPositionsThenEnds) {
  DeviceSession session = make();
  world.media->state = track(1, 10.7, 200.9, "Song", "Band");
  session.send_media();
  world.media->state.position_seconds = 11.9;
  session.send_media();
  world.media->state.status = 2;  // pause: a full line, then positions
  session.send_media();
  session.send_media();
  world.media->state.duration_seconds = 200.2;  // only the fraction: still MPOS
  session.send_media();
  world.media->state = track(0, 0, 0, "", "");
  session.send_media();
  session.send_media();
  EXPECT_EQ(port.line_texts(), (std::vector<std::string>{"MEDIA:1|10|200|Song|Band", "MPOS:11",
                                                         "MEDIA:2|11|200|Song|Band", "MPOS:11",
                                                         "MPOS:11", "MEDIA:0|0|0||"}));
  EXPECT_TRUE(printed.contains("[media] playing: Song - Band"));
  EXPECT_TRUE(printed.contains("[media] paused: Song - Band"));
  EXPECT_TRUE(printed.contains("[media] nothing playing"));
}

// Titles are cut to 40 characters on the wire but compared at full length. "one" and "two" lie
// beyond the cut, so the change is noticed and a full line is sent although its text is identical.
TEST_F(DeviceSessionTest, TitleChangeBeyondTheCutGivesAFullLineThatLooksTheSame) {
  DeviceSession session = make();
  const std::string base(40, 't');
  world.media->state = track(1, 1, 100, base + "one", "A");
  session.send_media();
  world.media->state.title = base + "two";
  session.send_media();
  const auto lines = port.line_texts();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], lines[1]);
  EXPECT_EQ(lines[0], "MEDIA:1|1|100|" + base + "|A");
}

TEST_F(DeviceSessionTest, ReqInitMakesTheNextMediaSendFull) {
  DeviceSession session = make();
  world.media->state = track(1, 5, 60, "T", "A");
  session.send_media();
  session.handle_command("REQ:INIT");
  // Drops the greeting and volume lines that REQ:INIT wrote, so only the next media send is
  // compared. Without REQ:INIT that send would have been MPOS:5, as the track has not changed; a
  // restarted board would then have a position and no title.
  port.writes.clear();
  session.send_media();
  EXPECT_EQ(port.line_texts(), (std::vector<std::string>{"MEDIA:1|5|60|T|A"}));
}

// A warning is printed when the age first goes above 15 s and is armed again once it is back
// within the limit. 16 warns, the second 16 is silent, 2 ends the period and 1e9 starts a new one:
// two warnings.
TEST_F(DeviceSessionTest, StalenessWarningOncePerStalePeriod) {
  DeviceSession session = make();
  world.media->stale = 16.0;
  session.send_media();
  session.send_media();
  world.media->stale = 2.0;
  session.send_media();
  world.media->stale = 1e9;
  session.send_media();
  EXPECT_EQ(printed.count_prefix("[media] sampler has not polled"), 2u);
  EXPECT_TRUE(printed.contains("[media] sampler has not polled for 16s -- now-playing is frozen"));
  EXPECT_TRUE(
      printed.contains("[media] sampler has not polled for 1000000000s -- now-playing is frozen"));
  // Exactly 15 still counts as fresh, so it ends the second period, and 15.5 then opens a third.
  world.media->stale = 15.0;  // not above the limit
  session.send_media();
  world.media->stale = 15.5;
  session.send_media();
  EXPECT_TRUE(printed.contains("[media] sampler has not polled for 16s -- now-playing is frozen"));
  EXPECT_EQ(printed.count_prefix("[media] sampler has not polled"), 3u);
}

// A session without a media sampler behaves as if nothing were playing, but the message gives the
// reason.
TEST_F(DeviceSessionTest, NullMediaSamplerSaysSupportIsUnavailable) {
  SessionDeps deps = world.deps();
  deps.media.reset();
  DeviceSession session(port, deps);
  session.send_media();
  EXPECT_TRUE(port.writes.empty());
  EXPECT_TRUE(printed.contains("[media] nothing playing (now-playing support unavailable)"));
  NullMediaSampler null;
  EXPECT_EQ(null.get_state(), MediaState{});
  // No staleness value, rather than zero or a large number, means there is no poll to judge, so
  // the frozen warning has nothing to act on.
  EXPECT_FALSE(null.staleness());
  EXPECT_FALSE(null.take_cover());
}

TEST(DeviceEventKindText, Names) {
  EXPECT_EQ(to_string(DeviceEventKind::demo_mode), "demo_mode");
  EXPECT_EQ(to_string(DeviceEventKind::demo_interval), "demo_interval");
  EXPECT_EQ(to_string(DeviceEventKind::screen_change), "screen_change");
  EXPECT_EQ(to_string(DeviceEventKind::save_logs), "save_logs");
  EXPECT_EQ(to_string(DeviceEventKind::rotate_180), "rotate_180");
  EXPECT_EQ(to_string(DeviceEventKind::touch_cal), "touch_cal");
}

}  // namespace
}  // namespace pelorin
