#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>

#include "platform/audio_endpoint.h"
#include "platform/key_presser.h"
#include "platform/media_session.h"
#include "platform/serial_port.h"
#include "wine_check.h"

namespace pelorin::platform {
namespace {

// FAIL leaves the test at once, and an exception of another type is a failure too.
TEST(WindowsSerial, MissingPortFailsWithItsName) {
  try {
    open_serial_port("COM199", 460800, 0.02);
    FAIL() << "opened a port that does not exist";
  } catch (const SerialError& exc) {
    EXPECT_NE(std::string(exc.what()).find("could not open port COM199"), std::string::npos)
        << exc.what();
  }
}

TEST(WindowsSerial, EnumerationGivesComNames) {
  const auto ports = make_port_enumerator()->list_ports();
  // An empty list passes, as a machine need not have a port.
  for (const auto& port : ports) {
    EXPECT_EQ(port.device.rfind("COM", 0), 0u) << port.device;
  }
}

// scripts/test-windows maps a port to a pseudo-terminal and names it here.
TEST(WindowsSerial, MappedPortIsListed) {
  const char* expected = std::getenv("PELORIN_EXPECT_COM_PORT");
  if (expected == nullptr || *expected == '\0') {
    GTEST_SKIP() << "no mapped port named in PELORIN_EXPECT_COM_PORT";
  }
  const auto ports = make_port_enumerator()->list_ports();
  const auto found = std::find_if(ports.begin(), ports.end(),
                                  [&](const PortInfo& port) { return port.device == expected; });
  EXPECT_NE(found, ports.end()) << expected << " not among " << ports.size() << " ports";
}

TEST(WindowsAudio, MasterVolumeWorksOrFailsAsAudioError) {
  try {
    auto endpoint = acquire_default_audio_endpoint();
    const double level = endpoint->get_level();
    EXPECT_FALSE(test::running_under_wine()) << "Wine's master volume is a stub";
    EXPECT_GE(level, 0.0);
    EXPECT_LE(level, 1.0);
    // A change is pushed: the session then polls only as a safety net.
    std::promise<void> told;
    // Several notices may arrive for one change, and setting a promise twice throws, so only the
    // first one counts.
    std::once_flag once;
    ASSERT_TRUE(
        endpoint->set_change_listener([&] { std::call_once(once, [&] { told.set_value(); }); }));
    // Moves away from the nearer end, so the level really changes and stays between 0 and 1: 0.9
    // goes to 0.8 and 0.5 to 0.6.
    endpoint->set_level(level > 0.5 ? level - 0.1 : level + 0.1);
    EXPECT_EQ(told.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // The callback holds told and once by reference, so it is removed while they still exist and
    // before the old level is restored.
    endpoint->set_change_listener({});
    endpoint->set_level(level);
  } catch (const AudioError& exc) {
    // Wine has no master volume (stub calls); elsewhere a machine without output lands here.
    EXPECT_FALSE(std::string(exc.what()).empty());
  }
}

// Wine has no media transport controls: the class is not registered, and both the probe and
// the request say so.
TEST(WindowsMedia, SessionsAreReportedUnavailable) {
  try {
    request_media_session_manager();
    ADD_FAILURE() << "a session manager without the class";
  } catch (const MediaSessionError& exc) {
    EXPECT_NE(std::string(exc.what()).find("0x80040154"), std::string::npos) << exc.what();
  }
  const auto reason = media_sessions_unsupported_reason();
  ASSERT_TRUE(reason.has_value());
  EXPECT_NE(reason->find("0x80040154"), std::string::npos) << *reason;
  EXPECT_NE(media_sessions_requirements().find("media transport controls"), std::string::npos);
}

// A name that is not known, the empty one included, raises an error instead of being ignored.
TEST(WindowsMediaKeys, UnknownKeyIsRefused) {
  auto presser = make_key_presser();
  EXPECT_THROW(presser->press("volumeup"), KeyPressError);
  EXPECT_THROW(presser->press(""), KeyPressError);
}

}  // namespace
}  // namespace pelorin::platform
