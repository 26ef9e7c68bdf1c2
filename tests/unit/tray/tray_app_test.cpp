/*
 * Drives PelorinTrayApp through its public methods and checks what comes out at its edges:
 * commands queued for the board, saved settings, tray titles, notifications, opened addresses and
 * printed lines. The fixture wires the application to a FakeTrayWorld and a RecordingIcon, so a
 * test prepares settings or an update result, calls a method and reads the records.
 * sync_device_settings fills the command queue and drain empties it, so the order of the lines
 * counts. Where the application starts an update check by itself, the test waits for the printed
 * outcome before it reads the result.
 */
#include <gtest/gtest.h>

#include "common/trace.h"
#include "fakes/fake_serial_port.h"
#include "fakes/manual_clock.h"
#include "unit/tray/tray_app_fixture.h"

namespace pelorin {
namespace {

using test::defaults_with;
using test::drain;

// Shares one world and one icon among the applications a test makes. make() may be called again
// for other settings: it replaces app, while the saves, titles and notifications recorded so far
// stay.
class TrayAppTest : public ::testing::Test {
 protected:
  std::shared_ptr<PelorinTrayApp> make(Config cfg = DEFAULT_CONFIG, bool with_icon = true) {
    app = std::make_shared<PelorinTrayApp>(world->services(std::move(cfg)));
    if (with_icon) {
      app->attach_icon(icon);
    }
    return app;
  }
  std::shared_ptr<test::FakeTrayWorld> world = std::make_shared<test::FakeTrayWorld>();
  std::shared_ptr<test::RecordingIcon> icon = std::make_shared<test::RecordingIcon>();
  std::shared_ptr<PelorinTrayApp> app;
  test::PrintCapture prints;
};

// Shows how loosely stored values are read: numbers in text are trimmed, fractions are cut off
// (60.9 gives 60), zero and one become booleans and colours are put in upper case.
TEST_F(TrayAppTest, FieldsFromTheSettings) {
  make(defaults_with({{"bg_color", "#1e293b"},
                      {"led_color", "#ffe4b5"},
                      {"demo_interval", " 3000 "},
                      {"brightness", 60.9},
                      {"save_logs", "false"},
                      {"rotate_180", 0},
                      {"demo_active", 1}}));
  const auto s = app->snapshot();
  EXPECT_EQ(s.bg_color, "#1E293B");
  EXPECT_EQ(s.led_color, "#FFE4B5");
  EXPECT_EQ(s.demo_interval, 3000);
  EXPECT_EQ(s.brightness, 60);
  EXPECT_TRUE(s.save_logs);  // the text "false" is true
  EXPECT_FALSE(s.rotate_180);
  EXPECT_TRUE(s.demo_active);
  EXPECT_EQ(s.current_state, ConnectionState::disconnected);
  EXPECT_EQ(s.client_version, "0.1.1");
  app->sync_device_settings();
  EXPECT_EQ(
      drain(*app->command_queue()),
      (std::vector<std::string>{"DEMO:INTERVAL:3000", "SET:BRIGHTNESS:60", "SET:BG_COLOR:#1E293B",
                                "SET:LED_COLOR:#FFE4B5", "SET:SAVE_LOGS:1", "SET:ROTATE_180:0"}));
}

// The lines that sync_device_settings queues for untouched settings, in the order they go out;
// comparing with the whole vector also catches an extra or a missing line.
const std::vector<std::string> DEFAULT_PUSH = {"DEMO:INTERVAL:5000",   "SET:BRIGHTNESS:100",
                                               "SET:BG_COLOR:#000000", "SET:LED_COLOR:#FFFFFF",
                                               "SET:SAVE_LOGS:1",      "SET:ROTATE_180:0"};

// Hand-edited values that the board must never see: the defaults go out instead, and the log
// names each refused key and value once.
TEST_F(TrayAppTest, StoredSettingsOutOfRangeArePushedAsDefaults) {
  struct Case {
    const char* key;
    Config value;
    // The value as the log prints it: JSON text, so strings come in quotes, with line breaks and
    // non-ASCII characters escaped.
    const char* shown;
  };
  // 2147483648 is one more than a 32-bit int holds. "4294967396" is 2^32 + 100, which would turn
  // into a valid 100 if it were narrowed before the range check. The line break in the first
  // colour would start a second command on its way to the board. Colours are not trimmed, unlike
  // numbers, so a trailing space is refused.
  const Case cases[] = {
      {"demo_interval", 1e12, "1000000000000.0"},
      {"demo_interval", 0, "0"},
      {"demo_interval", 2147483648LL, "2147483648"},
      {"demo_interval", -5000, "-5000"},
      {"demo_interval", "fast", "\"fast\""},
      {"demo_interval", nullptr, "null"},
      {"brightness", 101, "101"},
      {"brightness", -1, "-1"},
      {"brightness", 1e300, "1e+300"},
      {"brightness", "4294967396", "\"4294967396\""},
      {"bg_color", "#00ff00\nGOTO:5", "\"#00ff00\\nGOTO:5\""},
      {"bg_color", "#00ff0", "\"#00ff0\""},
      {"bg_color", "#00ff00 ", "\"#00ff00 \""},
      {"bg_color", 65280, "65280"},
      {"led_color", "#GG0000", "\"#GG0000\""},
      {"led_color", "red", "\"red\""},
      {"led_color", "\u00ff#FFFFF", "\"\\u00ff#FFFFF\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.value.dump());
    // A fresh capture for each case, so the one expected line belongs to this case. It also shows
    // that building the application and pushing the settings do not both report the value.
    test::PrintCapture lines;
    make(defaults_with({{c.key, c.value}}));
    app->sync_device_settings();
    EXPECT_EQ(drain(*app->command_queue()), DEFAULT_PUSH);
    const std::string fallback = DEFAULT_CONFIG[c.key].is_string()
                                     ? DEFAULT_CONFIG[c.key].get<std::string>()
                                     : DEFAULT_CONFIG[c.key].dump();
    const auto said = lines.lines();
    ASSERT_EQ(said.size(), 1U);
    // rfind with position 0 can match at the very start alone, so this tests for a prefix.
    EXPECT_EQ(said[0].rfind(std::string("Ignoring the stored ") + c.key + " " + c.shown + ": ", 0),
              0U)
        << said[0];
    // The 8 is the length of "; using ". For a fallback of 5000 the last 12 characters must read
    // "; using 5000".
    EXPECT_EQ(said[0].substr(said[0].size() - fallback.size() - 8), "; using " + fallback)
        << said[0];
  }
}

// The supervisor connects and pushes the settings: what the session would write to the board.
TEST_F(TrayAppTest, SupervisorPushesDefaultsForBrokenStoredSettings) {
  test::PrintCapture lines;
  TrayServices services = world->services(defaults_with({{"port", "/dev/fake"},
                                                         {"demo_interval", 1e12},
                                                         {"brightness", 500},
                                                         {"bg_color", "#00ff00\nGOTO:5"},
                                                         {"led_color", "#12345678"}}));
  ManualClock clock;
  std::vector<std::string> pushed;
  services.clock = std::make_shared<ManualClock>();  // the settle takes no time
  services.build_parts = [](const std::shared_ptr<SharedConfig>&, const LocationStatusCallback&) {
    return SupervisorParts{};
  };
  services.open_serial = [&clock](const std::string& port, double) {
    return std::make_unique<fakes::FakeSerialPort>(clock, port);
  };
  // Takes the place of the real session. The supervisor has queued the settings by the time it
  // calls this, so draining the queue here yields what would go to the board.
  services.run_session = [&](platform::SerialPort&, const SessionDeps& deps, const Event*,
                             const Event*) {
    pushed = drain(*deps.command_queue);
    app->on_exit();
  };
  app = std::make_shared<PelorinTrayApp>(std::move(services));
  // The world holds no update result, so the check that runs alongside ends with the unreachable
  // message waited for below.
  app->worker_loop();
  // The update check that the supervisor starts has printed its outcome and is done.
  EXPECT_TRUE(lines.wait_for("Update check: could not reach update server."));
  EXPECT_EQ(pushed, DEFAULT_PUSH);
  std::size_t refused = 0;
  for (const std::string& line : lines.lines()) {
    refused += line.rfind("Ignoring the stored ", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(refused, 4U);
}

TEST_F(TrayAppTest, StoredSettingsAtTheEdgesOfTheirRangesArePushed) {
  test::PrintCapture lines;
  make(defaults_with({{"demo_interval", 1000},
                      {"brightness", 0},
                      {"bg_color", "#abcdef"},
                      {"led_color", "#000000"}}));
  app->sync_device_settings();
  EXPECT_EQ(
      drain(*app->command_queue()),
      (std::vector<std::string>{"DEMO:INTERVAL:1000", "SET:BRIGHTNESS:0", "SET:BG_COLOR:#ABCDEF",
                                "SET:LED_COLOR:#000000", "SET:SAVE_LOGS:1", "SET:ROTATE_180:0"}));
  // The fraction is dropped before the range check, so 3600000.9 passes as the upper edge 3600000.
  // The text " 100 " is trimmed first and gives the upper edge of the brightness.
  make(defaults_with({{"demo_interval", 3600000.9}, {"brightness", " 100 "}}));
  app->sync_device_settings();
  EXPECT_EQ(drain(*app->command_queue()),
            (std::vector<std::string>{"DEMO:INTERVAL:3600000", "SET:BRIGHTNESS:100",
                                      "SET:BG_COLOR:#000000", "SET:LED_COLOR:#FFFFFF",
                                      "SET:SAVE_LOGS:1", "SET:ROTATE_180:0"}));
  EXPECT_TRUE(lines.lines().empty());
}

TEST_F(TrayAppTest, ClientVersionFromTheSettings) {
  Config missing = DEFAULT_CONFIG;
  missing.erase("last_client_version");
  make(missing);
  EXPECT_EQ(app->snapshot().client_version, "0.1.1");
  // A null is not the same as a missing key: it reads as no version at all, and the title then
  // leaves out the firmware part.
  make(defaults_with({{"last_client_version", nullptr}}));
  EXPECT_EQ(app->snapshot().client_version, "");
  EXPECT_EQ(app->title(), "Pelorin v0.1.1 (Disconnected (No Device))");
  make(defaults_with({{"last_client_version", "0.2.5"}}));
  EXPECT_EQ(app->title(), "Pelorin v0.1.1 [FW v0.2.5] (Disconnected (No Device))");
}

TEST_F(TrayAppTest, StatusTexts) {
  make();
  struct Case {
    ConnectionState state;
    std::optional<std::string> port;
    const char* text;
  };
  // State and port decide the text together: connected without a port counts as no device, and
  // connecting without one shows Auto.
  for (const Case& c :
       {Case{ConnectionState::connected, std::string("COM5"), "Connected: COM5"},
        Case{ConnectionState::connected, std::nullopt, "Disconnected (No Device)"},
        Case{ConnectionState::connecting, std::string("COM5"), "Connecting (COM5)..."},
        Case{ConnectionState::connecting, std::nullopt, "Connecting (Auto)..."},
        Case{ConnectionState::disconnected, std::string("COM5"), "Disconnected (No Device)"}}) {
    app->update_tray_state(c.state, c.port);
    EXPECT_EQ(app->get_status_text(), c.text);
    EXPECT_EQ(icon->titles.back(), std::string("Pelorin v0.1.1 [FW v0.1.1] (") + c.text + ")");
  }
  EXPECT_EQ(world->icon_states.back(), "Disconnected");
  EXPECT_EQ(icon->images, 5);
  EXPECT_EQ(icon->menu_update_count(), 5);
}

TEST_F(TrayAppTest, DeviceEventsSetFieldsAndSave) {
  make();
  app->on_device_event(DeviceEventKind::demo_mode, true);
  app->on_device_event(DeviceEventKind::demo_interval, 15000);
  app->on_device_event(DeviceEventKind::screen_change, 7);
  app->on_device_event(DeviceEventKind::rotate_180, true);
  // Besides being saved, this one also switches the log file, which shows up in logging_switches.
  app->on_device_event(DeviceEventKind::save_logs, false);
  const auto s = app->snapshot();
  EXPECT_TRUE(s.demo_active);
  EXPECT_EQ(s.demo_interval, 15000);
  EXPECT_EQ(s.current_screen_id, 7);
  EXPECT_TRUE(s.rotate_180);
  EXPECT_FALSE(s.save_logs);
  ASSERT_EQ(world->saves.size(), 3u);  // interval, rotation, log saving; demo and screen unsaved
  EXPECT_EQ(world->saves[0]["demo_interval"], 15000);
  EXPECT_EQ(world->saves[1]["rotate_180"], true);
  EXPECT_EQ(world->saves[2]["save_logs"], false);
  EXPECT_EQ(world->logging_switches, std::vector<bool>{false});
  EXPECT_TRUE(drain(*app->command_queue()).empty());  // nothing goes back to the board
  EXPECT_EQ(icon->menu_update_count(), 0);            // and no rebuild is asked for
}

// Any interval the board reports is kept as it is; one that no stored value could be (0 or
// less) is not kept, so the next start does not refuse what was saved.
TEST_F(TrayAppTest, ReportedDemoIntervalIsKeptUnlessNoBoardCouldMeanIt) {
  make();
  app->on_device_event(DeviceEventKind::demo_interval, 500);
  EXPECT_EQ(app->snapshot().demo_interval, 500);
  // Neither value may change the field or add a save; the count below still shows the single save
  // of 500.
  app->on_device_event(DeviceEventKind::demo_interval, 0);
  app->on_device_event(DeviceEventKind::demo_interval, -250);
  EXPECT_EQ(app->snapshot().demo_interval, 500);
  ASSERT_EQ(world->saves.size(), 1u);
  EXPECT_EQ(world->saves[0]["demo_interval"], 500);
  app->sync_device_settings();
  EXPECT_EQ(drain(*app->command_queue()).front(), "DEMO:INTERVAL:500");
}

struct CalCase {
  const char* status;
  const char* title;  // empty: no notification
  const char* message;
};

class TouchCalTest : public TrayAppTest, public ::testing::WithParamInterface<CalCase> {};

TEST_P(TouchCalTest, Notification) {
  make();
  app->on_device_event(DeviceEventKind::touch_cal, std::string(GetParam().status));
  const auto notes = icon->notes();
  if (std::string(GetParam().title).empty()) {
    EXPECT_TRUE(notes.empty());
    return;
  }
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].first, GetParam().title);
  EXPECT_EQ(notes[0].second, GetParam().message);
}

// The status is split at colons: the first part picks the title, the second fills the message and
// a third is ignored, so "DONE:2.1:extra" reports 2.1 px. A missing second part shows as ? after
// DONE and as unknown after FAIL. A reason with no text of its own, such as glitch, appears in
// brackets as it came. Cases are named by index, because a gtest name may not hold the colons of a
// status.
INSTANTIATE_TEST_SUITE_P(
    Reports, TouchCalTest,
    ::testing::Values(
        CalCase{"STARTED", "Touch Calibration",
                "Tap and hold the centre of each cross on the device screen (5 points)."},
        CalCase{"DONE:1.8", "Touch Calibration Complete", "Calibration saved (accuracy 1.8 px)."},
        CalCase{"DONE:2.1:extra", "Touch Calibration Complete",
                "Calibration saved (accuracy 2.1 px)."},
        CalCase{"DONE", "Touch Calibration Complete", "Calibration saved (accuracy ? px)."},
        CalCase{"FAIL", "Touch Calibration Failed", "Calibration failed (unknown)."},
        CalCase{"FAIL:inaccurate", "Touch Calibration Failed",
                "Taps were too inconsistent. Previous calibration kept - please try again."},
        CalCase{"FAIL:timeout:x", "Touch Calibration Failed",
                "No touch for 30 seconds. Calibration cancelled."},
        CalCase{"FAIL:degenerate", "Touch Calibration Failed",
                "Could not compute a calibration. Please try again."},
        CalCase{"FAIL:no_touch", "Touch Calibration Failed",
                "The device reported no touch controller."},
        CalCase{"FAIL:glitch", "Touch Calibration Failed", "Calibration failed (glitch)."},
        CalCase{"CANCELLED", "Touch Calibration",
                "Calibration cancelled. Previous calibration kept."},
        CalCase{"RESET_OK", "Touch Calibration", "Touch calibration reset to factory defaults."},
        CalCase{"WHATEVER", "", ""}),
    [](const auto& param_info) { return "Case" + std::to_string(param_info.index); });

TEST_F(TrayAppTest, CalibrationNeedsAConnection) {
  make();
  app->on_calibrate_touch();
  // Connecting is not enough: neither refused request may leave a command in the queue, and each
  // tells the user why.
  app->update_tray_state(ConnectionState::connecting, std::string("COM5"));
  app->on_reset_touch_calibration();
  EXPECT_TRUE(drain(*app->command_queue()).empty());
  EXPECT_EQ(icon->notes(),
            (std::vector<std::pair<std::string, std::string>>{
                {"Touch Calibration", "Cannot start calibration: the device is not connected."},
                {"Touch Calibration", "Cannot reset calibration: the device is not connected."}}));
  app->update_tray_state(ConnectionState::connected, std::string("COM5"));
  app->on_calibrate_touch();
  app->on_reset_touch_calibration();
  EXPECT_EQ(drain(*app->command_queue()), (std::vector<std::string>{"TCAL:START", "TCAL:RESET"}));
  EXPECT_TRUE(prints.wait_for("Starting touch screen calibration"));
  EXPECT_TRUE(prints.wait_for("Resetting touch screen calibration"));
}

TEST_F(TrayAppTest, NotificationsBeforeTheIconAreDroppedAndFailuresPrinted) {
  make(DEFAULT_CONFIG, false);
  // Without an icon this status is dropped for good: attaching the icon afterwards does not bring
  // it back, as the list below holds the second status alone.
  app->on_weather_location_status("ready", "Weather location set to Lodz.");
  app->attach_icon(icon);
  app->on_weather_location_status("error", "Set it in Device Settings.");
  // The exception from the icon must stay inside the application, where it ends as a printed line.
  icon->fail_notify = true;
  app->on_weather_location_status("ready", "x");
  EXPECT_EQ(icon->notes(), (std::vector<std::pair<std::string, std::string>>{
                               {"Weather Location Needed", "Set it in Device Settings."}}));
  EXPECT_TRUE(prints.wait_for("Balloon notification failed: no notification service"));
}

TEST_F(TrayAppTest, NewFirmwareVersionIsStoredShownAndRechecked) {
  make();
  app->set_client_version("0.1.1");  // the stored version: nothing at all
  // An empty version counts as unknown and must not overwrite the stored one.
  app->set_client_version("");
  EXPECT_TRUE(world->saves.empty());
  // A default UpdateInfo has no update flagged, so the check started by the new version ends in
  // the up-to-date line.
  world->update_result = UpdateInfo{};
  app->set_client_version("0.1.2");
  EXPECT_EQ(world->last_save()["last_client_version"], "0.1.2");
  EXPECT_TRUE(prints.wait_for("ESP32 firmware version detected: 0.1.2"));
  EXPECT_EQ(icon->titles.back(), "Pelorin v0.1.1 [FW v0.1.2] (Disconnected (No Device))");
  ASSERT_TRUE(prints.wait_for("Update check: all versions are up to date."));
  // The check may run outside the test's thread, so its record is read under the mutex and after
  // the wait for its outcome.
  std::lock_guard lock(world->mutex);
  ASSERT_EQ(world->update_clients.size(), 1u);
  EXPECT_EQ(world->update_clients[0], std::optional<std::string>("0.1.2"));
}

// The two flags alone say what is on offer. latest_client is 0.1.2 even when client is false,
// which shows that the summary goes by the flags instead of comparing versions.
UpdateInfo update(bool host, bool client, std::string current_client = "0.1.1") {
  UpdateInfo info;
  info.current_host = "0.1.1";
  info.latest_host = host ? "0.2.0" : "0.1.1";
  info.host_update_available = host;
  info.current_client = std::move(current_client);
  info.latest_client = "0.1.2";
  info.client_update_available = client;
  return info;
}

TEST_F(TrayAppTest, UpdateSummaries) {
  make(defaults_with({{"last_client_version", ""}}));
  EXPECT_EQ(app->update_summary(update(true, false)), "Host 0.1.1 -> 0.2.0");
  EXPECT_EQ(app->update_summary(update(true, true)),
            "Host 0.1.1 -> 0.2.0, Firmware 0.1.1 -> 0.1.2");
  // Neither the result nor the settings know the installed firmware, so there is no version before
  // the arrow.
  EXPECT_EQ(app->update_summary(update(false, true, "")), "Firmware -> 0.1.2");
  EXPECT_EQ(app->update_summary(update(false, false)), "");
  make(defaults_with({{"last_client_version", "0.1.0"}}));
  // Here the empty version in the result is filled in from the stored 0.1.0.
  EXPECT_EQ(app->update_summary(update(false, true, "")), "Firmware 0.1.0 -> 0.1.2");
}

TEST_F(TrayAppTest, UpdateChecksPresentTheirOutcome) {
  make(defaults_with({{"last_client_version", ""}}));
  world->update_result = std::nullopt;
  // The argument tells whether the user asked. With true the answer is a notification even when
  // the server is unreachable or all is up to date; with false an unreachable server stays quiet
  // and an update is still announced.
  app->run_update_check(false);  // automatic and unreachable: the log line only
  EXPECT_TRUE(icon->notes().empty());
  app->run_update_check(true);
  world->update_result = update(false, false);
  app->run_update_check(true);
  world->update_result = update(true, false);
  app->run_update_check(false);
  EXPECT_EQ(icon->notes(),
            (std::vector<std::pair<std::string, std::string>>{
                {"Pelorin", "Could not reach update server. Check your internet connection."},
                {"Pelorin Up to Date", "Host v0.1.1 is the latest version."},
                {"Pelorin Update Available",
                 "Host 0.1.1 -> 0.2.0\nRight-click tray icon to download."}}));
  EXPECT_EQ(prints.count("Update check: could not reach update server."), 2u);
  EXPECT_TRUE(prints.wait_for("Update available: Host 0.1.1 -> 0.2.0"));
  EXPECT_EQ(icon->menu_update_count(), 2);  // after each successful check
  // A failed check keeps the earlier result.
  world->update_result = std::nullopt;
  app->run_update_check(true);
  ASSERT_TRUE(app->snapshot().update_info.has_value());
  EXPECT_TRUE(app->snapshot().update_info->host_update_available);
}

// Failures that the check contains still leave a verbose trace with their kind.
TEST_F(TrayAppTest, UpdateCheckFailuresAreTraced) {
  // VERBOSE is global, so the old value is kept and put back right after the check, before the
  // expectations run.
  const bool was_verbose = VERBOSE.exchange(true);
  TrayServices services = world->services(DEFAULT_CONFIG);
  services.check_for_updates = [](const std::string&,
                                  const std::optional<std::string>&) -> std::optional<UpdateInfo> {
    throw std::runtime_error("manifest cache unreadable");
  };
  app = std::make_shared<PelorinTrayApp>(std::move(services));
  icon->fail_notify = true;
  app->attach_icon(icon);
  app->run_update_check(true);
  VERBOSE = was_verbose;
  // An exception from the check is treated as an unreachable server, so three lines come out: the
  // traced cause, the usual message and the failed notification about it.
  EXPECT_EQ(prints.count("Update check failed: runtime_error: manifest cache unreadable"), 1u);
  EXPECT_EQ(prints.count("Update check: could not reach update server."), 1u);
  EXPECT_EQ(prints.count("Update notification failed: runtime_error: no notification service"), 1u);
}

TEST_F(TrayAppTest, UpToDateNamesTheFirmwareWhenKnown) {
  make();
  world->update_result = update(false, false);
  app->run_update_check(true);
  EXPECT_EQ(icon->notes().back().second, "Host v0.1.1 (Firmware: v0.1.1) is the latest version.");
}

TEST_F(TrayAppTest, CheckBeforeTheIconOnlyStores) {
  make(DEFAULT_CONFIG, false);
  world->update_result = update(true, false);
  // The result is kept for the snapshot and named in the log, while the icon exists but is not
  // attached and hears nothing.
  app->run_update_check(false);
  EXPECT_TRUE(app->snapshot().update_info.has_value());
  EXPECT_TRUE(prints.wait_for("Update available: Host 0.1.1 -> 0.2.0"));
  EXPECT_TRUE(icon->notes().empty());
}

TEST_F(TrayAppTest, DownloadActionsOpenOnlyWebAddresses) {
  // Set before the first address is worked out, so the default pages fall on the example site;
  // unsetting it below keeps later tests from seeing it.
  setenv("PELORIN_WEBSITE_URL", "https://maker.example", 1);
  make();
  app->on_host_update_clicked();  // no result yet: the default page
  UpdateInfo info = update(true, true);
  info.host_download_url = "https://maker.example/get/pelorin-linux";
  // A file address from the result is not opened: the click falls back to the default firmware
  // page, while the valid host address is used as it is.
  info.firmware_download_url = "file:///usr/bin/xterm";
  world->update_result = info;
  app->run_update_check(false);
  app->on_host_update_clicked();
  app->on_firmware_update_clicked();
  info.firmware_download_url = "javascript:alert(1)";
  world->update_result = info;
  app->run_update_check(false);
  app->on_firmware_update_clicked();
  unsetenv("PELORIN_WEBSITE_URL");
  EXPECT_EQ(world->urls,
            (std::vector<std::string>{"https://maker.example/downstall/latest/pelorin/linux",
                                      "https://maker.example/get/pelorin-linux",
                                      "https://maker.example/pl/downstall#firmware-hub",
                                      "https://maker.example/pl/downstall#firmware-hub"}));
  EXPECT_TRUE(prints.wait_for(
      "Ignoring download address that is not an http or https address: file:///usr/bin/xterm"));
  EXPECT_TRUE(prints.wait_for(
      "Opening host application update URL: https://maker.example/get/pelorin-linux"));
  EXPECT_TRUE(prints.wait_for(
      "Opening firmware update URL: https://maker.example/pl/downstall#firmware-hub"));
}

TEST(WebAddressTest, OnlyHttpAndHttpsWithAHost) {
  for (const char* good : {"https://a.example/x", "http://a.example", "HTTPS://A.EXAMPLE/"}) {
    EXPECT_TRUE(is_web_address(good)) << good;
  }
  for (const char* bad :
       {"file:///etc/passwd", "ftp://a.example", "https://", "https:///x", "/usr/bin/xterm",
        "https://a.example/x y", "mailto:a@b.c", "https://a.example/\n", ""}) {
    EXPECT_FALSE(is_web_address(bad)) << bad;
  }
}

TEST_F(TrayAppTest, WeatherPromptOpensThroughTheIcon) {
  make(defaults_with({{"weather_city", "Lodz, Lodz Voivodeship, Poland"}}));
  app->on_set_weather_location();
  ASSERT_EQ(icon->prompts.size(), 1u);
  EXPECT_EQ(icon->prompts[0]->initial_city(), "Lodz, Lodz Voivodeship, Poland");
  // A prompt that cannot open must reach the user as a notification with the exception's text, not
  // as an exception out of the menu action.
  icon->fail_prompt = true;
  app->on_set_weather_location();
  EXPECT_EQ(icon->notes().back(),
            (std::pair<std::string, std::string>{"Weather Location",
                                                 "Could not open the city prompt: no display"}));
}

}  // namespace
}  // namespace pelorin
